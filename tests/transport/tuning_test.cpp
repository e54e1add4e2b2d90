/*
 * Checks the transport's settings and the send window derived from them. Two tables run the
 * validators, which answer with the name of the first key out of range, or with nothing when all
 * are in range. Then the default tuning is turned into a role and the role into a transport
 * config, for both sides. The last tests follow the window from the link's send rate and the
 * round-trip time to the controller, which recomputes it at the end of an ack batch.
 */
#include "transport/tuning.hpp"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"
#include "transport/media_link.hpp"
#include "transport/transport_config.hpp"
#include "transport/window_controller.hpp"

namespace qm::transport {
namespace {

using ::testing::Field;
using ::testing::Optional;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// One change to a default tuning and the key the validator must name for it; nullopt means that
// the result is accepted.
struct TuningCase {
    std::string name;
    std::function<void(QuicTuning&)> change;
    std::optional<std::string_view> key;
};

TEST(QuicTuning, FirstKeyOutOfRangeIsNamed) {
    // Several cases sit right at an edge: an idle timeout of 10 s passes and 1 ns more does not,
    // and a keep-alive is refused as soon as it equals the idle timeout. The refused streamer send
    // window is one byte above the default of 4'194'488.
    const std::vector<TuningCase> cases = {
        {"defaults", [](QuicTuning&) {}, std::nullopt},
        {"idle 10s passes", [](QuicTuning& t) { t.idle_timeout = 10s; }, std::nullopt},
        {"idle 10s+1ns", [](QuicTuning& t) { t.idle_timeout = 10s + 1ns; }, "idle_timeout"},
        {"keep alive equals idle", [](QuicTuning& t) { t.keep_alive = t.idle_timeout; }, "keep_alive"},
        {"handshake 0", [](QuicTuning& t) { t.handshake_timeout = 0s; }, "handshake_timeout"},
        {"frame receive 1s+1ns", [](QuicTuning& t) { t.frame_receive_timeout = 1s + 1ns; }, "frame_receive_timeout"},
        {"initial rtt 0", [](QuicTuning& t) { t.initial_rtt = 0s; }, "initial_rtt"},
        {"fixed cc 0", [](QuicTuning& t) { t.cc = CongestionChoice::fixed(0); }, "cc"},
        {"fixed cc 2^28+1", [](QuicTuning& t) { t.cc = CongestionChoice::fixed(kMaxFixedWindow + 1); }, "cc"},
        {"fixed cc 2^28", [](QuicTuning& t) { t.cc = CongestionChoice::fixed(kMaxFixedWindow); }, std::nullopt},
        {"streamer two bidi", [](QuicTuning& t) { t.streamer.max_concurrent_bidi_streams = 2; },
         "streamer.max_concurrent_bidi_streams"},
        {"streamer send window above 2 frames", [](QuicTuning& t) { t.streamer.send_window = 4'194'489; },
         "streamer.send_window"},
        {"viewer 33 uni", [](QuicTuning& t) { t.viewer.max_concurrent_uni_streams = 33; },
         "viewer.max_concurrent_uni_streams"},
        {"viewer frame window above largest frame",
         [](QuicTuning& t) { t.viewer.stream_receive_window = kLargestFrame + 1; }, "viewer.stream_receive_window"},
        // The order is fixed: a stream limit is named before a duration.
        {"two faults, first in order wins",
         [](QuicTuning& t) {
             // The duration is changed first, yet the window is named: the answer follows the
             // validator's order and not the order of the changes.
             t.idle_timeout = 0s;
             t.viewer.send_window = 0;
         },
         "viewer.send_window"},
    };
    for (const auto& c : cases) {
        // A fresh default for each case, so no change carries over into the next.
        QuicTuning tuning;
        c.change(tuning);
        EXPECT_EQ(validate_quic_tuning(tuning), c.key) << c.name;
    }
}

struct LimitsCase {
    std::string name;
    std::function<void(AdmissionLimits&)> change;
    std::optional<std::string_view> key;
};

TEST(AdmissionLimits, FirstKeyOutOfRangeIsNamed) {
    // A handshake of 4 s is refused although the authentication deadline of 5 s is longer, so it
    // has a bound of its own. For max_concurrent, 8 is both the default and the highest value
    // accepted.
    const std::vector<LimitsCase> cases = {
        {"defaults", [](AdmissionLimits&) {}, std::nullopt},
        {"handshake 4s, auth 5s", [](AdmissionLimits& l) { l.handshake_timeout = 4s; }, "handshake_timeout"},
        {"handshake 2s, auth 1s",
         [](AdmissionLimits& l) {
             // Here the handshake would outlast the deadline for authentication, and it is the
             // handshake that is named, not auth_deadline.
             l.handshake_timeout = 2s;
             l.auth_deadline = 1s;
         },
         "handshake_timeout"},
        {"reserved 9 of 8", [](AdmissionLimits& l) { l.reserved_known = 9; }, "reserved_known"},
        {"reserved 8 of 8", [](AdmissionLimits& l) { l.reserved_known = 8; }, std::nullopt},
        {"max concurrent 9", [](AdmissionLimits& l) { l.max_concurrent = 9; }, "max_concurrent"},
        {"new per sec 0", [](AdmissionLimits& l) { l.new_per_sec = 0; }, "new_per_sec"},
        {"per source 3", [](AdmissionLimits& l) { l.per_source_concurrent = 3; }, "per_source_concurrent"},
        {"auth 5s+1ns", [](AdmissionLimits& l) { l.auth_deadline = 5s + 1ns; }, "auth_deadline"},
        {"penalty 0", [](AdmissionLimits& l) { l.penalty_hold = 0s; }, "penalty_hold"},
        {"rate window 0", [](AdmissionLimits& l) { l.rate_window = 0s; }, "rate_window"},
    };
    for (const auto& c : cases) {
        AdmissionLimits limits;
        c.change(limits);
        EXPECT_EQ(validate_admission_limits(limits), c.key) << c.name;
    }
}

TEST(TransportConfig, DefaultTuningBuildsBothRoles) {
    const QuicTuning tuning;
    auto streamer = build_transport_config(streamer_role(tuning), {});
    ASSERT_THAT(streamer, HoldsValue());
    EXPECT_EQ((*streamer)->idle_timeout, std::chrono::milliseconds(10'000));
    EXPECT_EQ((*streamer)->keep_alive, std::optional(std::chrono::milliseconds(2'000)));
    EXPECT_EQ((*streamer)->initial_rtt, std::chrono::milliseconds(30));
    // The roles mirror each other: the streamer accepts one bidirectional stream and no
    // unidirectional ones, while the viewer below accepts up to 32 unidirectional streams.
    EXPECT_EQ((*streamer)->max_concurrent_bidi_streams, 1u);
    EXPECT_EQ((*streamer)->max_concurrent_uni_streams, 0u);
    // Twice the viewer's stream receive window checked below: 2 x 2'097'244 = 4'194'488 bytes.
    EXPECT_EQ((*streamer)->send_window, 4'194'488u);
    EXPECT_EQ((*streamer)->datagram_receive_buffer, std::optional<std::uint64_t>(16'384));
    EXPECT_EQ((*streamer)->datagram_send_buffer, 1'048'576u);
    EXPECT_TRUE((*streamer)->flag);

    auto viewer = build_transport_config(viewer_role(tuning, false), {});
    ASSERT_THAT(viewer, HoldsValue());
    EXPECT_EQ((*viewer)->max_concurrent_uni_streams, 32u);
    EXPECT_EQ((*viewer)->stream_receive_window, 2'097'244u);
    EXPECT_FALSE((*viewer)->flag);
}

TEST(TransportConfig, IdleTimeoutBeyondVarintRangeIsRefused) {
    // The role goes straight to the builder without validate_quic_tuning, so this is the builder's
    // own check.
    TransportRole role = streamer_role(QuicTuning{});
    // A duration counted in nanoseconds never reaches 2^62 ms; a negative one is not a varint either.
    role.idle_timeout = Duration(-1'000'000);
    EXPECT_THAT(build_transport_config(role, {}),
                HoldsError(Field(&TransportError::what, kConfiguringIdleTimeout)));
}

TEST(WindowController, AppPacedWindowIsThreeBandwidthDelayProductsClamped) {
    struct Case {
        std::uint32_t rate;
        std::chrono::nanoseconds srtt;
        std::uint64_t window;
    };
    // At 100 Mbit/s and 100 ms, 10 Mbit or 1'250'000 bytes are in flight, and three times that is
    // 3'750'000. At 8 Mbit/s and 30 ms the result would be 90'000, so the floor of 1'048'576
    // applies. The highest rate over 1 s gives about 1.6 GB and is cut to 2^28. Its product in
    // bits and nanoseconds, times three, is about 1.29 x 10^19, which fits an unsigned 64-bit
    // integer but not a signed one.
    for (const Case& c : {Case{0, 30ms, 1'048'576}, Case{8'000'000, 30ms, 1'048'576},
                          Case{100'000'000, 100ms, 3'750'000}, Case{4'294'967'295u, 1s, 268'435'456}}) {
        EXPECT_EQ(app_paced_window(c.rate, c.srtt), c.window) << c.rate << " bit/s";
    }
}

TEST(WindowController, FollowsTheLinkRateAndIgnoresLoss) {
    auto rate = std::make_shared<ConnRate>();
    auto factory = make_window_controller_factory(CongestionChoice::app_paced(), 30ms, rate);
    auto controller = factory();
    EXPECT_EQ(controller->window(), 1'048'576u) << "no link set";

    auto link = std::make_shared<MediaLink>(nullptr, p2p::PeerId{}, false, std::nullopt);
    link->set_send_rate_bps(100'000'000);
    rate->set_link(link);
    // The sample replaces the initial 30 ms outright. A blend of one eighth, 38.75 ms, would give
    // 1'453'125 below and not 3'750'000.
    controller->on_ack(100ms);
    EXPECT_EQ(controller->window(), 1'048'576u) << "recomputed only at the end of an ack batch";
    controller->on_ack_batch_end();
    EXPECT_EQ(controller->window(), 3'750'000u);
    // Called through the concrete class. A loss must not shrink the window, since the rate set on
    // the link alone is meant to steer it.
    static_cast<WindowController&>(*controller).on_congestion_event();
    EXPECT_EQ(controller->window(), 3'750'000u);

    // This drops the last owner: the rate object must not keep the link alive, or the window would
    // stay at 3'750'000.
    link.reset();
    controller->on_ack_batch_end();
    EXPECT_EQ(controller->window(), 1'048'576u) << "a link that is gone reads as rate 0";
}

TEST(WindowController, FixedWindowIsClampedAndDebugTextNamesTheMode) {
    // Where the validator refuses 0 and anything above the maximum, the controller clamps them, to
    // 1 and to kMaxFixedWindow.
    for (auto [configured, expected] : {std::pair<std::uint64_t, std::uint64_t>{0, 1},
                                        {5000, 5000},
                                        {kMaxFixedWindow + 7, kMaxFixedWindow}}) {
        auto controller = make_window_controller_factory(CongestionChoice::fixed(configured), 30ms,
                                                         std::make_shared<ConnRate>())();
        // A round-trip time of 1 s would move a paced window; a fixed one has to ignore it.
        controller->on_ack(1s);
        controller->on_ack_batch_end();
        EXPECT_EQ(controller->window(), expected);
    }
    // Built directly and not through the factory, because debug_text is asked of the concrete
    // class. The text gives the 30 ms in nanoseconds.
    WindowController fixed(FixedWindow{5000}, 30ms);
    EXPECT_EQ(fixed.debug_text(), "WindowController { mode: Fixed(5000), srtt: 30000000ns, window: 5000 }");
}

}  // namespace
}  // namespace qm::transport
