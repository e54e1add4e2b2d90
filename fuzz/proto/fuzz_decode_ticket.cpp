// Random bytes through the ticket decoder: every accepted ticket keeps within the format's limits and
// survives another encode and decode (its name aside, which cleaning may change once more).
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    // The first 8 bytes pick `now`; the rest is the ticket.
    if (size < 8) return 0;
    std::uint64_t now = 0;
    for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
    const std::span<const std::uint8_t> bytes(data + 8, size - 8);
    auto ticket = decode_ticket(bytes, now);
    if (!ticket) return 0;
    if (bytes.size() > kMaxTicketBytes || ticket->addrs.size() > kMaxTicketAddrs) __builtin_trap();
    if (ticket->name && (ticket->name->empty() || ticket->name->size() > kMaxTicketNameBytes))
        __builtin_trap();
    auto again = encode_ticket(*ticket);
    if (!again || again->size() > kMaxTicketBytes) __builtin_trap();
    auto back = decode_ticket(*again, now);
    if (!back) __builtin_trap();
    back->name = ticket->name;
    if (!(*back == *ticket)) __builtin_trap();
    return 0;
}
