// The rate gate's admissions and reports, on instants chosen by the test.
#include "transport/link/rate_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qm::transport {
namespace {

using namespace std::chrono_literals;

// One hour above the default instant leaves room to step back from the epoch, as kEpoch - 10s does
// further down.
const rt::Instant kEpoch = rt::Instant{} + 1h;

// Makes all its attempts at one instant and goes on after a refusal, so the count also shows that
// a gate which has begun to refuse stays shut at that instant.
std::size_t admitted_at(RateGate& gate, rt::Instant now, std::size_t attempts) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < attempts; ++i) n += gate.admit(now) ? 1 : 0;
    return n;
}

// Burst sizes at one instant, and what passes a moment later, for every gate of the transport.
TEST(RateGate, FreshGatesAdmitTheirBurstAndThenOneItemPerInterval) {
    struct Case {
        const char* name;
        RateGateConfig config;
        std::size_t burst;
    };
    const Case cases[] = {
        {"control", kControlGate, 40},   {"datagram", kDatagramGate, 1000}, {"shard", kShardGate, 2048},
        {"request", kRequestGate, 240},  {"repair", kRepairGate, 60},       {"request send", kRequestSendGate, 40},
    };
    for (const auto& c : cases) {
        RateGate gate(kEpoch, c.config);
        // Five attempts beyond the burst make an oversized burst visible: a gate that let 41
        // control items through would return 41 here, not 40.
        EXPECT_EQ(admitted_at(gate, kEpoch, c.burst + 5), c.burst) << c.name;
        const auto interval = std::chrono::microseconds(c.config.interval_us);
        // One interval frees one place, so two of these three attempts are refused. The next check
        // shows that refusals cost nothing and that the second place opens no earlier than two
        // full intervals. With interval 10 and tolerance 30, the fifth item moves the arrival time
        // to 50, and at 19 the distance is 31, still over 30.
        EXPECT_EQ(admitted_at(gate, kEpoch + interval, 3), 1u) << c.name;
        EXPECT_EQ(admitted_at(gate, kEpoch + interval + interval - 1us, 3), 0u) << c.name;
    }
}

TEST(RateGate, AdmitsAtExactlyTheToleranceAndRefusesOneMicrosecondBefore) {
    // Interval 10, tolerance 30: after four items at t=0 the arrival time stands at 40.
    RateGate gate(kEpoch, RateGateConfig{10, 30, LinkAnomalyKind::ControlRate});
    EXPECT_EQ(admitted_at(gate, kEpoch, 4), 4u);
    EXPECT_FALSE(gate.admit(kEpoch + 9us));   // 40 - 9 = 31 > 30
    EXPECT_TRUE(gate.admit(kEpoch + 10us));   // 40 - 10 = 30: equality admits
}

TEST(RateGate, ASteadyStreamAtTheSustainedRateIsNeverRefused) {
    RateGate gate(kEpoch, kControlGate);
    // A thousand items 50ms apart run far past the burst of 40, so a gate whose interval was even
    // slightly too long would build up debt and refuse before the end.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(gate.admit(kEpoch + i * 50ms)) << i;
}

TEST(RateGate, AfterALongIdleSpellAFullBurstPassesAgain) {
    RateGate gate(kEpoch, kControlGate);
    EXPECT_EQ(admitted_at(gate, kEpoch, 50), 40u);
    // Idle time earns back one burst and no more: after an hour the count is 40 again, not 40 plus
    // what the hour could have carried.
    EXPECT_EQ(admitted_at(gate, kEpoch + 1h, 50), 40u);
}

TEST(RateGate, InstantsBeforeTheEpochCountAsTheEpoch) {
    RateGate gate(kEpoch, kControlGate);
    // The burst is spent ten seconds early but booked at the epoch. Had the gate used the earlier
    // instant, those ten seconds would have made room and the admit at kEpoch below would pass.
    EXPECT_EQ(admitted_at(gate, kEpoch - 10s, 50), 40u);
    EXPECT_FALSE(gate.admit(kEpoch));
}

TEST(RateGate, ReportsAreDueAtMostOncePerSecondOfGateTime) {
    struct Case {
        std::chrono::microseconds gap;
        bool second_due;
    };
    for (const auto& c : {Case{999'999us, false}, Case{1'000'000us, true}}) {
        RateGate gate(kEpoch, kDatagramGate);
        EXPECT_TRUE(gate.report_due(kEpoch + 5s)) << "the first report ever is due";
        // Asking is not a plain query: the true answer above has already used up this second's
        // report, so the same question at the same instant gets false.
        EXPECT_FALSE(gate.report_due(kEpoch + 5s));
        EXPECT_EQ(gate.report_due(kEpoch + 5s + c.gap), c.second_due) << c.gap.count();
    }
    // At gate time 0 as well: "never reported" is not confused with a report at 0.
    RateGate fresh(kEpoch, kDatagramGate);
    EXPECT_TRUE(fresh.report_due(kEpoch));
    EXPECT_FALSE(fresh.report_due(kEpoch + 999ms));
}

TEST(RateGate, ConcurrentAdmitsNeverExceedTheBurst) {
    RateGate gate(kEpoch, kShardGate);
    std::atomic<std::size_t> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads make 4000 attempts on one gate at one instant, so about half must be
        // refused. Each adds its own count in one atomic step, and the joins below must finish
        // before the total is read and before the gate goes out of scope.
        threads.emplace_back([&] { admitted += admitted_at(gate, kEpoch, 1000); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 2048u);
}

}  // namespace
}  // namespace qm::transport
