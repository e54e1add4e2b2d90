// Reconnection delays: doubling to a ceiling, at most a quarter added at random, and back to the start only
// after an attempt that held.
#include <gtest/gtest.h>

#include "p2p/relay/backoff.hpp"

namespace qm::p2p::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayBackoff, DoublesToItsCeilingAndStartsOverAfterAHealthyAttempt) {
    Backoff backoff(1s, 8s, 60s);
    std::vector<Backoff::Duration> delays;
    for (int i = 0; i < 6; ++i) delays.push_back(backoff.next_delay(0.0));
    EXPECT_EQ(delays, (std::vector<Backoff::Duration>{1s, 2s, 4s, 8s, 8s, 8s}));
    backoff.attempt_ended(59s);
    EXPECT_EQ(backoff.next_delay(0.0), 8s) << "a short-lived session keeps the delay";
    backoff.attempt_ended(60s);
    EXPECT_EQ(backoff.next_delay(0.0), 1s);
    EXPECT_EQ(backoff.next_delay(0.5), 2250ms) << "an eighth added for jitter 0.5";
    EXPECT_LT(backoff.next_delay(7.0), 5s) << "jitter is clamped below 1";
}

}  // namespace
}  // namespace qm::p2p::relay
