// The presenter's timers on real timerfds: an absolute deadline on the stage clock, re-arming and
// cancelling, and the refresh ticker's period.
#include "media/linux/present_timers.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace qm::media {
namespace {

using namespace std::chrono_literals;

bool fires_within(const StageTimer& timer, int ms) {
    pollfd fd{timer.fd(), POLLIN, 0};
    return ::poll(&fd, 1, ms) == 1;
}

TEST(PresentTimersTest, AnAbsoluteDeadlineOnTheStageClock) {
    auto timer = StageTimer::create();
    ASSERT_TRUE(timer);
    const auto epoch = std::chrono::steady_clock::now() - 10s;
    // Already past: fires at once, and one expiration is read.
    timer->arm(epoch, 1'000'000);
    ASSERT_TRUE(fires_within(*timer, 1000));
    EXPECT_EQ(timer->take(), 1u);
    EXPECT_EQ(timer->take(), 0u) << "nothing waits after a take";
    // 60 s ahead: does not fire; re-armed 20 ms ahead it does, not before its time.
    timer->arm(epoch, 70'000'000);
    EXPECT_FALSE(fires_within(*timer, 30));
    const auto armed_at = std::chrono::steady_clock::now();
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(armed_at - epoch).count();
    timer->arm(epoch, static_cast<std::uint64_t>(now_us) + 20'000);
    ASSERT_TRUE(fires_within(*timer, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - armed_at, 19ms);
    // Cancelled: silent; a saturated time arms without wrapping into the past.
    timer->arm(epoch, static_cast<std::uint64_t>(now_us) + 20'000);
    timer->cancel();
    EXPECT_FALSE(fires_within(*timer, 60));
    timer->arm(epoch, ~0ULL);
    EXPECT_FALSE(fires_within(*timer, 30));
}

TEST(PresentTimersTest, TheRefreshTickerCountsItsPeriods) {
    const struct {
        double hertz;
        std::uint64_t period_ns;
    } rows[] = {{60.0, 16'666'667}, {59.94, 16'683'350}, {144.0, 6'944'444},
                {0.0, 16'666'667},  {0.5, 16'666'667},   {std::nan(""), 16'666'667}};
    for (const auto& row : rows) EXPECT_EQ(refresh_period_ns(row.hertz), row.period_ns) << row.hertz;
    auto ticker = StageTimer::create();
    ASSERT_TRUE(ticker);
    ticker->arm_periodic(refresh_period_ns(100.0));
    std::this_thread::sleep_for(55ms);
    EXPECT_GE(ticker->take(), 4u) << "ticks while nobody reads add up";
    ticker->cancel();
    EXPECT_FALSE(fires_within(*ticker, 30));
}

}  // namespace
}  // namespace qm::media
