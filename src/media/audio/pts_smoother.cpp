/*
 * Evens out chunk times by comparing each with the previous packet time plus 10 ms.
 */
#include "media/audio/pts_smoother.hpp"

#include <algorithm>

#include "media/audio/saturating.hpp"

namespace qm::media {

std::uint64_t PtsSmoother::next(std::uint64_t c) noexcept {
    std::uint64_t pts = c;
    if (started_) {
        const std::uint64_t expected = saturating_add(previous_, 10'000);
        if (c > saturating_add(previous_, 15'000)) {
            if (late_count_ < 255) ++late_count_;
            pts = late_count_ >= 3 ? c : expected;
        } else {
            late_count_ = 0;
            pts = expected;
            // With previous_ 100,000 and c 104,000, expected is 110,000 and the result 109,000.
            if (saturating_add(c, 5'000) < expected) pts = std::max(expected - 1'000, c);
        }
    }
    // Meeting the chunk time ends a late run, including after a jump.
    if (pts == c) late_count_ = 0;
    started_ = true;
    previous_ = pts;
    return pts;
}

}  // namespace qm::media
