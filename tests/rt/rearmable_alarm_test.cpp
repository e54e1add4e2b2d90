#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "rt/clock.hpp"

namespace qm::rt {
namespace {

using namespace std::chrono_literals;

// Both clocks: the real one armed only at instants already passed (due at once, no waiting), the virtual
// one moved explicitly.
struct ClockCase {
    const char* name;
    std::function<std::shared_ptr<Clock>()> make;
};

class RearmableAlarmTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(RearmableAlarmTest, FiresOnTheExecutorOncePerArmingAndNeverAfterCancel) {
    auto clock = GetParam().make();
    asio::io_context io;
    int fired = 0;
    auto alarm = clock->rearmable(io.get_executor(), [&] { ++fired; });
    auto past = clock->now() - 1ms;

    alarm->arm_at(past);
    EXPECT_EQ(fired, 0);  // never inside arm_at
    io.run_for(100ms);
    EXPECT_EQ(fired, 1);

    // Re-armed before it fired: only the latest deadline counts.
    io.restart();
    alarm->arm_at(clock->now() + 3600s);
    alarm->arm_at(past);
    io.run_for(100ms);
    EXPECT_EQ(fired, 2);

    io.restart();
    alarm->arm_at(past);
    alarm->cancel();
    io.run_for(50ms);
    EXPECT_EQ(fired, 2);

    io.restart();
    alarm->arm_at(past);
    alarm.reset();  // destroyed while armed
    io.run_for(50ms);
    EXPECT_EQ(fired, 2);
}

TEST(RearmableAlarm, OnAVirtualClockFiresWhenTheClockReachesTheLatestDeadline) {
    auto clock = std::make_shared<VirtualClock>();
    asio::io_context io;
    std::vector<Duration> fired;
    Instant start = clock->now();
    auto alarm = clock->rearmable(io.get_executor(), [&] { fired.push_back(clock->now() - start); });
    alarm->arm_at(start + 10ms);
    alarm->arm_at(start + 30ms);  // moved later: 10 ms passes quietly
    clock->advance(20ms);
    io.poll();
    EXPECT_TRUE(fired.empty());
    clock->advance(10ms);
    io.restart();
    io.poll();
    EXPECT_EQ(fired, std::vector<Duration>{30ms});
}

INSTANTIATE_TEST_SUITE_P(Clocks, RearmableAlarmTest,
                         ::testing::Values(ClockCase{"real", [] { return real_clock(); }},
                                           ClockCase{"virtual", [] { return std::shared_ptr<Clock>(std::make_shared<VirtualClock>()); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::rt
