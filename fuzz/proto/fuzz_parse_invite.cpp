// Random texts through the invite parser in both modes: whatever it accepts is a ticket whose own invite link
// parses back to the same ticket (its name aside, which cleaning may change once more).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    if (size < 1) return 0;
    const bool paste_mode = data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::uint64_t kNow = 1'800'000'000;
    auto ticket = parse_invite(text, paste_mode, kNow);
    if (!ticket) return 0;
    if (!paste_mode && text.size() > kMaxLinkModeBytes) __builtin_trap();
    auto link = encode_invite(*ticket);
    if (!link || link->size() > kMaxInviteLinkBytes) __builtin_trap();
    auto back = parse_invite(std::string_view(link->data(), link->size()), true, kNow);
    if (!back) __builtin_trap();
    back->name = ticket->name;
    if (!(*back == *ticket)) __builtin_trap();
    return 0;
}
