/*
 * Builds complete session inputs from a few arguments and passes them to one ViewerSession, each
 * with a time in microseconds that the test chooses, so nothing waits on a real clock. The
 * identity, the Admit and the stream tag use the same constants, so that by default they fit
 * together. A test usually calls watch() to reach the admitted state, then feed() for each step.
 */
#pragma once
// A viewer session of the tests and the means to drive it: streamer key 1, viewer key 5, a stream tag, and
// helpers that feed one input and collect the answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "proto/msgs_fixtures.hpp"
#include "proto/stream_caps.hpp"
#include "session/viewer/viewer_session.hpp"

namespace qm::session::viewer::testing {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::VariantWith;

inline const proto::StreamId8 kTag{{1, 2, 3, 4, 5, 6, 7, 8}};
inline const proto::StreamId8 kOtherTag{{8, 7, 6, 5, 4, 3, 2, 1}};
inline const HelloNonce kNonce{{0xAA, 0xBB}};
inline constexpr std::uint8_t kStreamerKey = 1;
inline constexpr std::uint8_t kViewerKey = 5;

inline ViewerIdentity test_identity() {
    return ViewerIdentity{proto::testkeys::key_of(kViewerKey),
                          *proto::parse_public_key(proto::testkeys::key_of(kStreamerKey)),
                          HelloIdentity{proto::testkeys::key_of(kViewerKey), "viewer", 7, 9}};
}

// The viewer_id has to be the key that test_identity() uses: an Admit that names another key ends
// the session as a protocol violation.
inline proto::Admit test_admit(std::uint16_t caps = proto::kCapsFecRx) {
    proto::Admit admit;
    admit.viewer_id = proto::testkeys::key_of(kViewerKey);
    admit.codec = proto::VideoCodec::H264;
    admit.width = 1280;
    admit.height = 720;
    admit.fps = 60;
    admit.audio = true;
    admit.caps = caps;
    return admit;
}

inline input::Control control(proto::ControlBody body, proto::StreamId8 field = kTag) {
    return input::Control{proto::ControlMessage{std::move(body)}, field};
}

// capture_us fills the first two fields alike, so this helper cannot set them apart.
inline input::FrameReceived frame(std::uint32_t number, std::uint64_t capture_us, bool keyframe = false,
                                  std::uint32_t size = 1000) {
    return input::FrameReceived{capture_us, capture_us, kTag, number, proto::VideoCodec::H264,
                                keyframe,   size};
}

// Keeps the order of the actions and gives an empty vector when none is an A.
template <class A>
std::vector<A> only(const std::vector<ViewerAction>& actions) {
    std::vector<A> picked;
    for (const ViewerAction& a : actions) {
        if (const A* x = std::get_if<A>(&a)) picked.push_back(*x);
    }
    return picked;
}

class ViewerSessionTest : public ::testing::Test {
  protected:
    std::vector<ViewerAction> feed(std::uint64_t now, ViewerSessionInput in) {
        ViewerActions answer = session.handle(now, in);
        return std::vector<ViewerAction>(answer.begin(), answer.end());
    }

    // Connected over a direct path and admitted at `now`; media is accepted from the next input on.
    void watch(std::uint64_t now, std::uint16_t caps = proto::kCapsFecRx, proto::StreamId8 tag = kTag) {
        // The session drops control messages that come before a connection, so Connected has to go
        // first.
        feed(now, input::Connected{false, kNonce});
        feed(now, control(test_admit(caps), tag));
        ASSERT_TRUE(std::holds_alternative<phase::Watching>(session.state()));
    }

    // GoogleTest builds a new fixture for each test, so every TEST_F starts with an unused session
    // that is still dialing.
    ViewerSession session{ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{}};
};

}  // namespace qm::session::viewer::testing
