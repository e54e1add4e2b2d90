/*
 * Pins which dial errors end the retries, when a nonce draw yields nothing, and how instants
 * convert to microseconds since an origin and back.
 */
#include "node/viewer/dial.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::node::viewer {
namespace {

using namespace std::chrono_literals;
using K = transport::TransportErrorKind;

TEST(DialOutcome, OnlyPassingFailuresAreRetried) {
    struct Row {
        transport::TransportError error;
        bool no_retry;
        bool direct_only;
    };
    // RelayNotAllowed is the one row that sets both flags; the other two relay errors stop the
    // retries without asking for a direct dial.
    const Row rows[] = {
        {transport::TransportError::closed_by_peer(3), false, false},
        {transport::TransportError::simple(K::TimedOut), false, false},
        {transport::TransportError::simple(K::NoAddress), false, false},
        {transport::TransportError::context(kDialTaskContext, "cancelled"), false, false},
        {transport::TransportError::refused(0x2), false, false},
        {transport::TransportError::simple(K::PeerMismatch), true, false},
        {transport::TransportError::simple(K::RelayNotAllowed), true, true},
        {transport::TransportError::simple(K::RelayConsentMismatch), true, false},
        {transport::TransportError::simple(K::RelayNotGlobal), true, false},
        {transport::TransportError::invalid_config(transport::ConfigGroup::Quic, "idle"), true, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(dial_no_retry(r.error), r.no_retry) << int(r.error.kind);
        EXPECT_EQ(wants_direct_only(r.error), r.direct_only) << int(r.error.kind);
    }
}

TEST(HelloNonce, AFailedDrawGivesNoValue) {
    EXPECT_FALSE(draw_hello_nonce([](std::span<std::uint8_t>) { return false; }));
    // An empty fill function counts as a failed draw, so the caller gets no value rather than an
    // unfilled nonce.
    EXPECT_FALSE(draw_hello_nonce(RandomFill{}));
    const auto a = draw_hello_nonce(system_random_fill());
    const auto b = draw_hello_nonce(system_random_fill());
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(WatchTime, SaturatesAndComesBack) {
    const rt::Instant origin = rt::Instant{} + 10s;
    // An instant before the origin gives 0; as an unsigned count, -1 s would wrap to a huge time.
    EXPECT_EQ(watch_time_us(origin, origin - 1s), 0u);
    EXPECT_EQ(watch_time_us(origin, origin + 1500us), 1500u);
    // The last argument is no upper bound: here it equals the origin, yet the result lies 1500 us
    // after it.
    EXPECT_EQ(instant_of_watch_time(origin, 1500, origin), origin + 1500us);
    const rt::Instant now = origin + 5s;
    // A count too large for the clock falls back to `now`.
    EXPECT_EQ(instant_of_watch_time(origin, std::numeric_limits<std::uint64_t>::max(), now), now);
}

}  // namespace
}  // namespace qm::node::viewer
