// The streamer session fed whatever viewers, the endpoint and the user interface could hand it: every event
// kind with arbitrary fields, at times that jump ahead, go back or sit at the top of the clock. The session
// must not crash, every map must stay within its bound and every close code must be one it defines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "proto/signer.hpp"
#include "proto/stream_caps.hpp"
#include "session/streamer/report.hpp"
#include "session/streamer/session.hpp"

namespace {

using namespace qm::session;
using namespace qm::session::streamer;
namespace proto = qm::proto;

// Turns the input into a run of events for one streamer session and checks its limits after each
// of them. The main loop draws a clock step, sometimes edits the peers' capabilities, draws an
// event and hands it over, then inspects the returned actions and the session's tables. Everything
// is drawn from one cursor over the input, so the order of the draws decides what each byte means.
// Actions are only inspected, never carried out.
class Bytes : public qm::session::fuzzing::FuzzInput {
  public:
    using FuzzInput::FuzzInput;
    // Small values most of the time, so that events meet the connections and keys that exist.
    std::uint64_t conn() { return u8() % 24; }
    // One byte value fills the whole id, so there are just 16 peers and events often name the same
    // one.
    proto::PeerId peer() {
        proto::PeerId id;
        id.bytes.fill(static_cast<std::uint8_t>(u8() % 16));
        return id;
    }
    // Only four codes exist, so a greeting has a fair chance of carrying one that was issued, and
    // issued codes repeat.
    InviteCode code() {
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(static_cast<std::uint8_t>(u8() % 4));
        return InviteCode(bytes);
    }
    // Of the 256 values of the first byte, 200 give a time less than 20,000,000 ahead of now, 30
    // give any 64-bit time, past ones included, and 26 give one of the last 256 values before the
    // clock would wrap.
    std::uint64_t time(std::uint64_t now) {
        const std::uint8_t how = u8();
        if (how < 200) return now + u32() % 20'000'000;
        if (how < 230) return u64();
        return UINT64_MAX - u8();
    }
};

// The fixed seed gives every run the same key, so a saved input replays alike. The signer is
// static because it is handed out by reference.
const proto::Ed25519Signer& identity() {
    static const proto::Ed25519Signer signer = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(7);
        return proto::Ed25519Signer(seed);
    }();
    return signer;
}

// The caps are kept tiny, with zero among them, so that a short input can fill them: at most 7
// viewers, 3 pending and 2 uses of an invite.
StreamStarted start(Bytes& in, std::uint64_t now) {
    StreamStarted e;
    e.settings.require_approval = in.flag();
    e.settings.forwarding_enabled = in.flag();
    e.settings.upload_bps = in.u32();
    e.settings.viewer_cap = in.u8() % 8;
    e.settings.max_pending = in.u8() % 4;
    e.settings.invite_max_uses = in.u8() % 3;
    // Half the draws give a lifetime of at most 255, which can run out within the input; the
    // others may be large enough to strain the expiry sum.
    e.settings.invite_ttl_s = in.flag() ? in.u64() : in.u8();
    e.settings.relay_urls = {"https://relay.example.net/"};
    e.settings.path_timer_limits = {in.u32(), in.u32()};
    e.settings.min_app_version = {1, 0, 0};
    e.first_invite = in.code();
    e.issued_unix_s = in.time(now);
    if (in.flag()) e.video = VideoParams{1280, 720, 30, 0, 0, true, proto::VideoCodec::H264};
    return e;
}

// Braced initialisers evaluate left to right, so the fields take their bytes in the written order.
// Numbers without a case, such as 17, become a Tick.
StreamerSessionEvent next_event(Bytes& in, std::uint64_t now) {
    switch (in.u8() % 26) {
        case 0: return ViewerConnected{{in.u8(), {}}, in.u8(), in.conn(), in.peer(), in.time(now)};
        case 1: {
            HelloReceived e;
            e.conn_id = in.conn();
            e.greeting.form = static_cast<HelloForm>(in.u8() % 3);
            // Up to 199 copies of one arbitrary byte, so the name may be empty, overlong, made of
            // controls or not UTF-8.
            e.greeting.name = std::string(in.u8() % 200, static_cast<char>(in.u8()));
            e.greeting.app_version = {in.u16(), in.u16(), in.u16()};
            e.greeting.caps = in.u16();
            if (in.flag()) e.greeting.invite_code = in.code();
            return e;
        }
        case 2: return HelloTimeout{in.conn()};
        case 3: return ApproveViewer{in.peer()};
        case 4: return DenyViewer{in.peer()};
        case 5: return KickViewer{in.peer(), in.flag()};
        case 6: return InviteIssued{in.code(), in.time(now), std::nullopt};
        case 7: return AddressChanged{};
        case 8: return UnblockViewer{in.peer()};
        case 9: return PathChanged{in.u8(), in.conn()};
        case 10: {
            FeedbackReceived e{in.conn(), in.u64(), in.u32(), in.u32(), {}};
            e.report.interval_us = in.u32();
            e.report.count = in.u32();
            e.report.lost_frames = in.u16();
            // Drawn apart from the entries filled below, so the count can claim up to 255 whatever
            // the array holds.
            e.report.entry_count = in.u8();
            for (auto& entry : e.report.entries) {
                entry = {in.time(now), in.time(now), in.time(now), in.u32(), in.u32()};
            }
            return e;
        }
        case 11: return ClockPingReceived{in.conn(), in.u64(), in.u32()};
        case 12: return KeyframeRequested{in.conn(), in.flag() ? StreamId8{} : StreamId8{{1}}};
        case 13: return ViewerFault{in.u8(), in.conn()};
        case 14: return ViewerGone{in.u8(), in.conn()};
        // A start can arrive at any point, also while a stream is already running.
        case 15: return start(in, now);
        case 16: return StreamStopped{in.u8()};
        case 18: return Pause{};
        case 19: return Resume{};
        case 20: return TrustForSharing{in.peer()};
        case 21: return ForgetSeenViewers{};
        case 22: {
            ShareStreamsReceived e{in.conn(), std::nullopt, in.flag()};
            // The URL is absent, the very relay the start settings list, or text that is no URL.
            if (in.flag()) e.url = in.flag() ? "https://relay.example.net/" : "x";
            return e;
        }
        case 23: return ParentFailedReceived{in.u8(), in.peer(), in.u8(), in.conn()};
        case 24: return ChildReportReceived{in.u32(), in.u32(), in.u16(), in.u16(), {in.u16(), in.u16()}, in.conn()};
        case 25: {
            LinkStats e{in.conn(), in.u64(), in.u64(), in.u64(), in.u64(), in.u64(), in.u64(),
                        in.u32(), in.u32(), in.u32(), in.flag()};
            return e;
        }
        default: return Tick{};
    }
}

// Unlike assert, this still stops the run in a build with NDEBUG.
void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(std::span(data, size));
    // A fresh session for each input keeps a failure reproducible from that input alone.
    StreamerSession session(identity());
    std::uint64_t now = in.u64();
    // Each round takes at least the step byte, so the loop ends; an event cut short by the end of
    // the input gets zeros for its remaining fields.
    while (!in.empty()) {
        const std::uint8_t step = in.u8();
        // A step of 20 moves the clock on by 1,000,000 and a step of 0 leaves it still; from 240
        // up, time() may also throw it back or to the top.
        now = step < 240 ? now + std::uint64_t{step} * 50'000 : in.time(now);
        // Some builds let viewers relay: grant it to every greeted record now and then.
        if (step % 7 == 0) {
            for (auto& [conn, rec] : session.peers) {
                if (rec.hello) rec.hello->caps = proto::kCapsFecRx | proto::kCapsRelay;
            }
        }
        const ActionList actions = streamer_session_handle(session, now, next_event(in, now));
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (const auto* d = std::get_if<Disconnect>(&actions[i])) require(d->close_code >= 2 && d->close_code <= 9);
            // Being last also means that one list can hold at most one of these.
            if (std::holds_alternative<PublishViewers>(actions[i])) require(i + 1 == actions.size());
        }
        // Only peers still in the Connected state count against this bound, not the whole peer
        // map.
        std::size_t greeting = 0;
        for (const auto& [conn, rec] : session.peers) greeting += rec.state == PeerState::Connected;
        require(greeting <= kMaxAwaitingGreeting);
        // Checking after every event makes the run stop at the event that first broke a bound.
        require(session.invites.entries().size() <= kMaxInvites);
        require(session.recently_removed.size() <= kMarkedKeysCapacity);
        require(session.rate_stats.children().size() <= rate::kMaxChildren);
        require(session.tree.pairs.size() <= kMaxPairRecords);
        require(session.keyframe_gate.table.size() <= kKeyframeTableSize);
        (void)session_report(session);
    }
    return 0;
}
