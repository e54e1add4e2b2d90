#include "rt/busy_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/timer.hpp"

namespace qm::rt {
namespace {

using namespace std::chrono_literals;

const Instant kGateEpoch = Instant(std::chrono::hours(1));

// Holds its gate's hold until a day has passed on its clock.
asio::awaitable<void> hold_for_a_day(BusyGateHold owned, std::shared_ptr<Clock> clock) {
    Timer day(co_await asio::this_coro::executor, clock);
    day.arm_after(24h);
    co_await day.wait();
    owned.release();
}

bool gate_admits(const std::shared_ptr<BusyGate>& gate, Duration at) {
    return try_enter_busy_gate(gate, kGateEpoch + at).has_value();
}

TEST(BusyGate, RefusesWhileHeldAndUntilItsIntervalHasPassedSinceTheLastStart) {
    struct Row {
        std::chrono::seconds interval;
        Duration second_start;  // after the first hold was released at once
        bool admitted;
    };
    const Row rows[] = {
        {5s, 4999ms, false}, {5s, 5s, true}, {2s, 1s, false}, {2s, 2s, true}, {0s, 0s, true},
    };
    for (const Row& row : rows) {
        auto gate = new_busy_gate(row.interval);
        ASSERT_TRUE(gate_admits(gate, 0s));  // the hold is a temporary: released at once
        EXPECT_EQ(gate_admits(gate, row.second_start), row.admitted)
            << row.interval.count() << " s gate, " << row.second_start.count() << " ns";
    }
    // Held: refused even long after the last start, whatever the interval.
    for (auto interval : {0s, 5s}) {
        auto gate = new_busy_gate(interval);
        auto hold = try_enter_busy_gate(gate, kGateEpoch);
        ASSERT_TRUE(hold.has_value());
        EXPECT_TRUE(is_busy(*gate));
        EXPECT_FALSE(gate_admits(gate, 1h));
        hold->release();
        EXPECT_FALSE(is_busy(*gate));
        EXPECT_TRUE(gate_admits(gate, 1h));
    }
}

TEST(BusyGate, RefusalsNeverMoveTheLastStart) {
    auto gate = new_busy_gate(5s);
    ASSERT_TRUE(gate_admits(gate, 0s));
    for (auto at : {1s, 2s, 3s, 4s}) EXPECT_FALSE(gate_admits(gate, at));
    EXPECT_EQ(gate->last_start, kGateEpoch);
    EXPECT_TRUE(gate_admits(gate, 5s));
    EXPECT_EQ(gate->last_start, kGateEpoch + 5s);
    // A clock reading earlier than the last start counts as no time passed.
    EXPECT_FALSE(gate_admits(gate, 1s));
}

TEST(BusyGate, RacingStartsGetOneHold) {
    for (int round = 0; round < 20; ++round) {
        auto gate = new_busy_gate(0s);
        std::atomic<int> holders{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> racers;
        std::vector<BusyGateHold> kept(8);
        for (int i = 0; i < 8; ++i) {
            racers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                if (auto hold = try_enter_busy_gate(gate, kGateEpoch)) {
                    ++holders;
                    kept[i] = std::move(*hold);
                }
            });
        }
        go = true;
        for (auto& racer : racers) racer.join();
        EXPECT_EQ(holders.load(), 1);
    }
}

TEST(BusyGate, AHoldIsReleasedByUnwindingAndByADroppedTask) {
    auto gate = new_busy_gate(0s);
    try {
        auto hold = try_enter_busy_gate(gate, kGateEpoch);
        ASSERT_TRUE(hold.has_value());
        throw std::runtime_error("the operation failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(is_busy(*gate));

    // A task that owns a hold in its frame and never ends: shutting its runtime down destroys the frame.
    auto runtime = std::move(*Runtime::start("gate-rt", std::make_shared<VirtualClock>()));
    auto hold = try_enter_busy_gate(gate, kGateEpoch);
    ASSERT_TRUE(hold.has_value());
    runtime->handle().spawn_detached(hold_for_a_day(std::move(*hold), runtime->handle().clock()));
    EXPECT_TRUE(is_busy(*gate));
    EXPECT_TRUE(runtime->shutdown());
    EXPECT_FALSE(is_busy(*gate));
}

}  // namespace
}  // namespace qm::rt
