/*
 * Checks the conversions that put frame stamps in 100 ns units onto a pipeline clock counting
 * microseconds from an epoch. An anchor pairs a counter reading with the pipeline time of the same
 * instant, and a frame's time is found from its distance to that anchor, limited to the range from
 * 0 to now. Fixed numbers cover the arithmetic and the limits; the last test runs on the real
 * clock.
 */
#include "media/capture_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::media {
namespace {

using namespace std::chrono_literals;

TEST(CaptureClock, PipelineTimeIsMicrosecondsSinceTheEpochNeverNegative) {
    const rt::Instant epoch{1h};
    EXPECT_EQ(pipeline_time_at(epoch, epoch + 1500ns), 1u);  // truncated
    EXPECT_EQ(pipeline_time_at(epoch, epoch + 2s), 2'000'000u);
    EXPECT_EQ(pipeline_time_at(epoch, epoch - 1s), 0u);
}

TEST(CaptureClock, TheAnchorConvertsTheCounterIn128Bits) {
    EXPECT_EQ(capture_clock_from(3'000'000'000, 1'000'000'000, 5), (CaptureClock{3'000'000, 5}));
    // Scaling this count to microseconds overflows 64 bits before the division by the frequency.
    EXPECT_EQ(capture_clock_from(std::numeric_limits<std::int64_t>::max(), 1, 0).qpc_us,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(capture_clock_from(123, 0, 7), (CaptureClock{0, 7}));
}

TEST(CaptureClock, FrameStampsMapOntoThePipelineClockWithinEpochAndNow) {
    const CaptureClock clock{10'000'000, 2'000'000};  // counter 10 s is pipeline time 2 s
    struct Case {
        const char* name;
        std::int64_t stamp_100ns;
        std::uint64_t now_us, expected;
    };
    // In the first case the stamp is 9.5 s, half a second before the anchor's 10 s, so 2 s becomes
    // 1.5 s.
    const Case cases[] = {
        {"a frame half a second before the anchor", 95'000'000, 5'000'000, 1'500'000},
        {"truncated toward zero", 100'000'009, 5'000'000, 2'000'000},
        {"before the epoch reads 0", 70'000'000, 5'000'000, 0},
        {"a negative stamp reads 0", -5, 5'000'000, 0},
        {"after now reads now", 200'000'000, 3'000'000, 3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_time_of(c.stamp_100ns, clock, c.now_us), c.expected);
    }
}

TEST(CaptureClock, AFrameStampedNowReadsAsNowOnThePipelineClock) {
    // An epoch ten seconds back keeps the result well away from the lower limit of 0.
    const auto epoch = std::chrono::steady_clock::now() - 10s;
    const auto clock = capture_clock_anchor(epoch, *rt::real_clock());
    const auto stamp = monotonic_stamp_100ns();
    const auto now = pipeline_time_now(epoch);
    const auto at = capture_time_of(stamp, clock, now);
    EXPECT_LE(at, now);
    EXPECT_GE(at + 1000, clock.epoch_us);  // within a millisecond of the anchor
}

}  // namespace
}  // namespace qm::media
