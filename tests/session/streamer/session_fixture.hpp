#pragma once
// A streamer session with a real identity key, a live stream and helpers that connect, greet and admit
// viewers; actions are compared as short descriptions so that event-to-action tables read as lists.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "proto/signer.hpp"
#include "session/streamer/session.hpp"

namespace qm::session::streamer::testing {

// A short text per action: "Send 3 Denied(1)", "Close 3 code 4", "Publish", ...
std::string describe(const SessionAction& action);
std::vector<std::string> describe(const ActionList& actions);

// The signer of seed n, so that keys are valid Ed25519 keys.
const proto::Ed25519Signer& signer_for(std::uint8_t n);
PeerId key(std::uint8_t n);
InviteCode code(std::uint8_t n);

class SessionTest : public ::testing::Test {
public:
    static constexpr std::uint64_t kSecond = 1'000'000;
    static constexpr std::uint8_t kStreamerSeed = 200;

    SessionTest() : session(signer_for(kStreamerSeed)) {}

    // Settings every test starts from: approval not required, 10 viewers, 4 waiting, unlimited invites.
    static StreamSettings default_settings();
    static StreamId8 epoch() { return StreamId8{{1, 2, 3, 4, 5, 6, 7, 8}}; }

protected:

    ActionList handle(StreamerSessionEvent event) { return streamer_session_handle(session, now, std::move(event)); }
    std::vector<std::string> run(StreamerSessionEvent event) { return describe(handle(std::move(event))); }

    // StreamStarted with `settings` and invite code(1).
    ActionList go_live(StreamSettings settings = default_settings());
    ActionList connect(ConnId conn, std::uint8_t peer, std::uint8_t relay_only = 0);
    // connect's deadline is now + 5 s.
    HelloReceived hello(ConnId conn, std::optional<std::uint8_t> invite = 1, HelloForm form = HelloForm::Current,
                        std::uint16_t caps = proto::kCapsFecRx);
    // Connects and greets with invite 1.
    std::vector<std::string> admit(ConnId conn, std::uint8_t peer);

    PeerRecord& record(ConnId conn) { return session.peers.at(conn); }

    StreamerSession session;
    std::uint64_t now = 1000 * kSecond;
};

}  // namespace qm::session::streamer::testing
