/*
 * Implements the helpers of the session tests: it turns actions into short texts, makes repeatable
 * keys and invite codes, and feeds ready-made events to the session. The event helpers go through
 * handle(), which passes the fixture's own clock, so a test sets the time by changing `now` before
 * it calls them. A stream has to be live before a greeting can succeed, so go_live() normally
 * comes ahead of admit().
 */
#include "session_fixture.hpp"

#include <sstream>
#include <type_traits>

#include <map>
#include <memory>

namespace qm::session::streamer::testing {

namespace {

template <class T>
void put(std::ostringstream& out, const T& v) {
    // The branch is chosen at compile time, because unary plus does not exist for strings, which
    // take the other branch.
    if constexpr (std::is_integral_v<T>) {
        // Without the plus, a std::uint8_t would be written as a character. A bool becomes 0 or 1.
        out << +v;  // bytes print as numbers
    } else {
        out << v;
    }
}

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::ostringstream out;
    (put(out, parts), ...);
    return out.str();
}

// Tries the known messages one after another; the rest fall back to their kind number, so an
// unlisted message still gives a usable text instead of an error.
std::string message_text(const proto::ControlMessage& m) {
    if (m.get<proto::Admit>()) return "Admit";
    if (m.get<proto::ControlNotice2>()) return "Notice2";
    if (auto* d = m.get<proto::Denied>()) return cat("Denied(", d->reason, ")");
    if (auto* f = m.get<proto::ControlFlag4>()) return cat("Flag4(", f->flag ? 1 : 0, ")");
    if (auto* e = m.get<proto::StreamEnded>()) return cat("StreamEnded(", e->reason, ")");
    if (m.get<proto::UpdateRequired>()) return "UpdateRequired";
    return cat("kind ", m.kind());
}

// std::visit needs an overload for every action type, so a new action does not compile until it
// has a text here. The tests compare these texts literally, and the property test splits them at
// spaces, so changing a word or its position breaks both.
struct Describe {
    std::string operator()(const SendControl& a) const { return cat("Send ", a.conn_id, " ", message_text(a.message)); }
    std::string operator()(const HelloAccepted& a) const { return cat("Accepted ", a.conn_id); }
    std::string operator()(const StartMedia& a) const { return cat("Start ", a.conn_id); }
    std::string operator()(const StopMedia& a) const { return cat("Stop ", a.conn_id); }
    std::string operator()(const Disconnect& a) const { return cat("Close ", a.conn_id, " code ", a.close_code); }
    std::string operator()(const SendClockPong& a) const { return cat("Pong ", a.conn_id); }
    std::string operator()(const RequestKeyframe&) const { return "Keyframe"; }
    std::string operator()(const SetTargetBitrate& a) const { return cat("Bitrate ", a.bps); }
    std::string operator()(const PersistBlock&) const { return "PersistBlock"; }
    std::string operator()(const PenalizeSource&) const { return "Penalize"; }
    std::string operator()(const AdmissionNote&) const { return "Noted"; }
    std::string operator()(const PublishViewers&) const { return "Publish"; }
    std::string operator()(const RefreshInvite&) const { return "RefreshInvite"; }
    std::string operator()(const StreamLive&) const { return "Live"; }
    std::string operator()(const SessionEnded&) const { return "Ended"; }
    std::string operator()(const SetViewerFec& a) const {
        return cat("Fec ", a.conn_id, " ", a.enabled, " ", a.level);
    }
    std::string operator()(const SendAssignParent& a) const { return cat("AssignParent ", a.conn_id); }
    std::string operator()(const SendExpectChild& a) const { return cat("ExpectChild ", a.conn_id); }
    std::string operator()(const SendChildNotice& a) const {
        return cat("ChildNotice ", a.conn_id, " dep ", a.departure);
    }
    std::string operator()(const TrustChanged& a) const { return cat("Trust ", a.level); }
};

}  // namespace

std::string describe(const SessionAction& action) { return std::visit(Describe{}, action); }

std::vector<std::string> describe(const ActionList& actions) {
    std::vector<std::string> out;
    for (const SessionAction& a : actions) out.push_back(describe(a));
    return out;
}

const proto::Ed25519Signer& signer_for(std::uint8_t n) {
    // Signers are made on first use and kept for the whole process, so returned references stay
    // valid and the many calls of key() derive each key once. Access is not locked, so calls must
    // come from one thread.
    static std::map<std::uint8_t, std::unique_ptr<proto::Ed25519Signer>> signers;
    auto& slot = signers[n];
    if (!slot) {
        std::array<std::uint8_t, 32> seed{};
        // All 32 seed bytes equal n, so the same number gives the same key in every run.
        seed.fill(n);
        slot = std::make_unique<proto::Ed25519Signer>(seed);
    }
    return *slot;
}

PeerId key(std::uint8_t n) { return signer_for(n).public_key(); }

InviteCode code(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(n);
    // The fixed last byte keeps code(0) from being all zeros; code(2) is fifteen bytes of 2
    // followed by 0xA5.
    bytes[15] = 0xA5;
    return InviteCode(bytes);
}

StreamSettings SessionTest::default_settings() {
    StreamSettings settings;
    settings.viewer_cap = 10;
    settings.max_pending = 4;
    settings.invite_ttl_s = 3600;
    settings.invite_max_uses = 0;
    settings.min_app_version = {1, 0, 0};
    settings.relay_urls = {"https://relay.example.net/"};
    settings.path_timer_limits = {10 * kSecond, 2 * kSecond};
    settings.rate_policy.max_bps = 15'000'000;
    settings.rate_policy.start_bps = 10'000'000;
    return settings;
}

ActionList SessionTest::go_live(StreamSettings settings) {
    StreamStarted started;
    started.settings = std::move(settings);
    // Greetings from hello() present this same code by default, which is why admit() works right
    // after go_live().
    started.first_invite = code(1);
    started.issued_unix_s = 1'700'000'000;
    started.stream_epoch = epoch();
    started.video = VideoParams{1920, 1080, 60, 0, 0, true, proto::VideoCodec::H264};
    return handle(std::move(started));
}

ActionList SessionTest::connect(ConnId conn, std::uint8_t peer, std::uint8_t relay_only) {
    ViewerConnected event;
    event.source = AdmissionSource{4, {}};
    // Gives each peer seed a source of its own, while two connections of one peer share theirs.
    event.source.bytes[0] = peer;
    event.relay_only = relay_only;
    event.conn_id = conn;
    event.peer = key(peer);
    event.hello_deadline_us = now + 5 * kSecond;
    return handle(event);
}

HelloReceived SessionTest::hello(ConnId conn, std::optional<std::uint8_t> invite, HelloForm form, std::uint16_t caps) {
    HelloReceived event;
    event.conn_id = conn;
    event.greeting.form = form;
    event.greeting.name = "Ada";
    // Above the minimum 1.0.0 of default_settings, so a plain greeting is not asked to update.
    event.greeting.app_version = {1, 2, 0};
    event.greeting.caps = caps;
    // Passing std::nullopt leaves the invite out altogether, which differs from presenting an
    // unknown code.
    if (invite) event.greeting.invite_code = code(*invite);
    return event;
}

std::vector<std::string> SessionTest::admit(ConnId conn, std::uint8_t peer) {
    // The actions of the connect are dropped: an eviction it causes does not show in the returned
    // texts, which hold the greeting's actions alone.
    connect(conn, peer);
    return run(hello(conn));
}

}  // namespace qm::session::streamer::testing
