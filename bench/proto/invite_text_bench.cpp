/*
 * Times cleaning a display name and parsing an invite link. Each benchmark builds its input before
 * the timed loop, so only the call under test is measured, and passes the result to DoNotOptimize
 * so that the compiler can't discard the work.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "proto/invite.hpp"
#include "proto/text/sanitize.hpp"

namespace {

using namespace qm::proto;

// A typical name, and the most work one name can cause: 256 bytes of mixed scripts, marks and lookalikes.
void BM_SanitizeDisplayText(benchmark::State& state) {
    std::string name;
    if (state.range(0) == 0) {
        name = "Alice the Streamer";
    } else {
        // Each pass adds 23 bytes, so the loop ends after 14 passes, at 322 bytes.
        while (name.size() < 300)
            name += "A\xCC\x81\xD0\x90-7K3M \xE5\xB1\xB1\xC2\xB7\xE2\x80\x8B\xF0\x9F\x98\x80";
    }
    for (auto _ : state) {
        auto cleaned = text::sanitize_display_text(name, text::NameLimit::Bytes126);
        benchmark::DoNotOptimize(cleaned);
    }
}
BENCHMARK(BM_SanitizeDisplayText)->Arg(0)->Arg(1);

// Parsing the largest invite link there is.
void BM_ParseInvite(benchmark::State& state) {
    Ticket ticket;
    ticket.peer_id = *parse_peer_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    ticket.expires_at = 1'800'000'000;
    ticket.use_limit = 9;
    // 8 + 63 + 1 + 51 + 5 = 128 bytes; 63 is the longest label DNS allows.
    ticket.relay_url = "https://" + std::string(63, 'r') + "." + std::string(51, 'e') + ".com/";
    ticket.name = "Alice the Streamer";
    for (std::uint8_t i = 1; i <= 6; ++i) {
        std::array<std::uint8_t, 16> ip{0x2a};
        // Varying the last byte gives six distinct addresses, 2a00::1 to 2a00::6.
        ip[15] = i;
        ticket.addrs.push_back({IpAddress::v6(ip), 9000});
    }
    const auto link = *encode_invite(ticket);
    for (auto _ : state) {
        auto parsed = parse_invite(std::string_view(link.data(), link.size()), true, 1'800'000'000);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseInvite);

}  // namespace
