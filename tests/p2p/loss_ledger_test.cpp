#include "p2p/loss_ledger.hpp"

#include <gtest/gtest.h>

namespace qm::p2p {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(LossLedger, StreamTotalsAddOnlyTheirGrowth) {
    LossLedger ledger;
    LossLedger::StreamMark a, b;
    ledger.stream_total(a, 3);
    ledger.stream_total(a, 3);  // read again: nothing new
    ledger.stream_total(b, 2);
    ledger.stream_total(a, 5);
    ledger.stream_total(b, 0);  // a stream the library forgot reports 0
    ledger.datagram_lost();
    ledger.add(4);
    EXPECT_EQ(ledger.packets_lost(), 5u + 2u + 1u + 4u);
}

TEST(LossLedger, LossesWithinARoundTripOfAnEventBelongToIt) {
    struct Check {
        std::uint64_t at_ms;
        std::uint64_t new_losses;
        bool event;
    };
    // Round trip 10 ms throughout.
    const Check checks[] = {
        {0, 0, false},    // nothing lost yet
        {5, 1, true},     // the first loss starts an event
        {9, 2, false},    // within the round trip: the same event
        {14, 0, false},   // no new loss
        {15, 1, true},    // a round trip after the start: a new event
        {40, 0, false},
        {41, 1, true},
    };
    LossLedger ledger;
    LossLedger::StreamMark mark;
    std::uint64_t total = 0;
    for (const auto& check : checks) {
        total += check.new_losses;
        ledger.stream_total(mark, total);
        EXPECT_EQ(ledger.congestion_event(check.at_ms * kMs, 10 * kMs), check.event) << "at " << check.at_ms;
    }
    EXPECT_EQ(ledger.congestion_events(), 3u);
}

}  // namespace
}  // namespace qm::p2p
