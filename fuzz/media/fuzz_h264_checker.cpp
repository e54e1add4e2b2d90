// The H.264 checker over a run of access units from the network: the first byte picks the stream format
// and whether the decoder starts synced, the rest is cut into units at each "\xFFQAU" separator. Every
// unit goes through one checker in turn, synced as the decoder keeps it, so parameter sets committed by
// one unit meet the slices of the next.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "media/playback/h264_checker.hpp"

namespace {

constexpr std::uint8_t kSeparator[] = {0xFF, 'Q', 'A', 'U'};

qm::media::StreamLimits limits_for(std::uint8_t flags) {
    switch ((flags >> 1) & 0x03) {
        case 0:
            return {qm::media::kMaxAccessUnitBytes, 4096, 2304, 100, 51};
        case 1:
            return {qm::media::kMaxAccessUnitBytes, 1280, 720, 77, 31};
        case 2:
            return {qm::media::kMaxAccessUnitBytes, 176, 144, 66, 20};
        default:
            return {qm::media::kMaxAccessUnitBytes, 1920, 1080, 100, 40};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static auto state = qm::media::make_checker_state({});
    state->store.limits = limits_for(data[0]);
    qm::media::reset_checker(*state);
    bool synced = (data[0] & 1) != 0;

    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (true) {
        std::size_t cut = rest.size();
        for (std::size_t i = 0; i + sizeof(kSeparator) <= rest.size(); ++i) {
            if (std::memcmp(rest.data() + i, kSeparator, sizeof(kSeparator)) == 0) {
                cut = i;
                break;
            }
        }
        const auto verdict = qm::media::check_access_unit(*state, rest.first(cut), synced);
        if (verdict.kind == qm::media::VerdictKind::Rejected) synced = false;
        if (verdict.kind == qm::media::VerdictKind::Accepted) {
            // What the checker promises of an accepted unit: a size within the format, and an active SPS.
            if (!state->active_sps || verdict.accepted.width > state->store.limits.format_width ||
                verdict.accepted.height > state->store.limits.format_height || verdict.accepted.width < 16) {
                __builtin_trap();
            }
            if (verdict.accepted.idr) synced = true;
            if (verdict.accepted.end_of_sequence) synced = false;
        }
        if (cut == rest.size()) break;
        rest = rest.subspan(cut + sizeof(kSeparator));
    }
    return 0;
}
