/*
 * Runs the streamer's session as a state machine: one event and one clock reading go in, a list of
 * actions comes out. A viewer's record starts as Connected, and its greeting is checked against
 * blocks, invite and version before it is refused, queued as Pending or made Admitted. Approval,
 * denial, kicks, faults and ticks move the record on or remove it. Records are removed through
 * SessionStep, which keeps the registry, rates and tree in line with the peer map. A stream must
 * be live for an invite to admit a viewer, and stopping it removes the greeted viewers.
 */
#include "session/streamer/session.hpp"

#include <algorithm>
#include <vector>

#include "proto/text/sanitize.hpp"
#include "session/rate/saturating.hpp"
#include "session/streamer/session_step.hpp"

namespace qm::session::streamer {

namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
// Shared by HelloReceived and Tick so that both draw the line at the same instant: with a deadline
// of 10 s, a greeting handled at 15 s or later is too late.
constexpr std::uint64_t kGreetingGraceUs = 5 * kSecondUs;
constexpr std::uint64_t kApprovalWaitUs = 300 * kSecondUs;
constexpr std::uint64_t kPromotionUs = 600 * kSecondUs;
constexpr std::uint64_t kStaleChildUs = 2 * kSecondUs;
constexpr std::uint32_t kPongsPerSecond = 10;
// Pings counted 1 to 10 are answered, 11 to 20 are dropped without penalty, and number 21 costs a
// strike.
constexpr std::uint32_t kPingStrikeAt = 21;
constexpr std::uint32_t kKeyframeStrikeAt = 6;

using proto::ControlMessage;

// Also passed as a function to remove_peers_of, which takes a maker of messages instead of one
// finished message.
std::optional<ControlMessage> no_message() { return std::nullopt; }

// Lives for a single event. std::visit picks the overload for the event's type, so a new event
// type does not compile until it has an overload here. The events arrive as non-const references,
// which lets a handler move strings and codes out of them.
class Handler {
public:
    explicit Handler(SessionStep& step) : st_(step), s_(step.s), now_(step.now) {}

    // Makes room for a new connection and records it as Connected. A connection id that is already
    // recorded is ignored, so a repeated event cannot reset a viewer's progress.
    void operator()(ViewerConnected& e) {
        if (s_.peers.contains(e.conn_id)) return;
        // With 16 connections already waiting to greet, the 17th pushes out the one whose deadline
        // comes first. The pointer cannot be null here, because a count of at least 16 means that
        // the scan finds a match.
        while (st_.count_in(PeerState::Connected) >= kMaxAwaitingGreeting) {
            const PeerRecord* earliest = nullptr;
            for (const auto& [conn, rec] : s_.peers) {
                if (rec.state != PeerState::Connected) continue;
                if (!earliest || rec.hello_deadline_us < earliest->hello_deadline_us) earliest = &rec;
            }
            st_.remove_peer(earliest->conn_id, no_message(), close_code::kEvicted);
        }
        PeerRecord rec;
        rec.conn_id = e.conn_id;
        rec.peer = e.peer;
        rec.source = e.source;
        rec.hello_deadline_us = e.hello_deadline_us;
        rec.relay_only = e.relay_only;
        rec.path_timer = viewer::DirectPathTimer(now_, s_.settings.path_timer_limits.relay_only_limit_us,
                                                 s_.settings.path_timer_limits.direct_settle_us);
        rec.path_timer.update(now_, e.relay_only != 0);
        s_.peers.emplace(e.conn_id, std::move(rec));
    }

    // Takes a connection from its first greeting to a refusal or an admission decision. The checks
    // run in a fixed order, and each failing one removes the record and returns, so rec must not
    // be used after such a removal.
    void operator()(HelloReceived& e) {
        PeerRecord* rec = st_.record(e.conn_id);
        if (!rec) return;
        // A second greeting on the same connection is a fault of kind 4, which closes the
        // connection.
        if (rec->hello) {
            st_.fault(4, e.conn_id);
            return;
        }
        Greeting& g = e.greeting;
        // The greeting came on the control stream, which from now on carries the records signed for it.
        rec->control_open = true;
        // Must be stored before the first reply, since the addressing of outgoing control
        // messages, refusals included, is built from it.
        rec->hello_nonce = g.hello_nonce;
        HelloInfo info;
        info.name = g.form == HelloForm::Newer ? std::string(proto::text::kDefaultViewerName)
                                               : proto::text::display_name_or_viewer(g.name);
        info.fingerprint = proto::key_fingerprint(rec->peer);
        // Keeps just the kCapsFecRx bit, and only for the Current form; admit later sends this
        // value back to the viewer.
        info.caps = g.form == HelloForm::Current ? static_cast<std::uint16_t>(g.caps & proto::kCapsFecRx) : 0;
        // Read before the decision below, because admit enters the key in admission_noted and
        // would make a first-time viewer look seen before.
        info.seen_before = s_.admission_noted.contains(rec->peer) || s_.registry.stored_seen.contains(rec->peer);
        rec->hello = std::move(info);
        // The greeting itself counts as the first message and takes from the same bucket that
        // keyframe requests draw on.
        rec->message_count = 1;
        (void)rec->message_bucket.take(now_);

        const ConnId conn = e.conn_id;
        const PeerId peer = rec->peer;
        if (now_ >= sat_add(rec->hello_deadline_us, kGreetingGraceUs)) {
            st_.remove_peer(conn, no_message(), close_code::kNoGreeting);
            return;
        }
        // Blocked and recently removed keys get the same reason 1 as a missing or refused invite
        // code.
        if (s_.blocked.contains(peer) || s_.recently_removed.contains(peer)) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        // Tested before the invite code, so a viewer with a newer greeting form hears reason 3
        // whatever code it brought.
        if (g.form == HelloForm::Newer) {
            st_.remove_peer(conn, denied(3), close_code::kRefused);
            return;
        }
        if (!g.invite_code) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        const bool approved = s_.approved.contains(peer);
        // This check does not ask to consume a use. That happens in admit_through_invite, so a
        // viewer who is later denied or stops waiting has not spent the invite.
        const InviteCheck invite = s_.invites.check(now_, *g.invite_code, {.approved = approved});
        if (!invite.accepted) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        // From here on, control messages carry the live stream's epoch and misbehaviour counts as
        // strikes; both depend on this flag.
        rec->hello_accepted = true;
        st_.emit(HelloAccepted{conn});
        // Older connections of the same key are closed only now, after the code was accepted, so a
        // greeting with a bad code cannot displace a viewer. The predicate spares the new
        // connection.
        st_.remove_peers_of(
            peer, [conn](const PeerRecord& r) { return r.conn_id != conn; }, no_message, close_code::kReplaced);
        if (g.form == HelloForm::LegacyV1 || g.app_version < s_.settings.min_app_version) {
            st_.remove_peer(conn, ControlMessage{proto::UpdateRequired{2, s_.settings.min_app_version}},
                            close_code::kTooOld);
            return;
        }
        admission_decision(conn, invite.number, *g.invite_code);
    }

    // Closes at once, without the grace period that Tick adds. The state test protects a viewer
    // whose greeting was handled before the timeout arrived.
    void operator()(HelloTimeout& e) {
        const PeerRecord* rec = st_.record(e.conn_id);
        if (rec && rec->state == PeerState::Connected) st_.remove_peer(e.conn_id, no_message(), close_code::kNoGreeting);
    }

    // Admits a waiting viewer with the invite code kept since its greeting. The cap is tested
    // again because others may have been admitted during the wait.
    void operator()(ApproveViewer& e) {
        PeerRecord* rec = first_of(e.peer, PeerState::Pending);
        if (!rec) return;
        if (st_.count_in(PeerState::Admitted) >= s_.settings.viewer_cap) {
            st_.remove_peer(rec->conn_id, denied(2), close_code::kRefused);
            return;
        }
        const ConnId conn = rec->conn_id;
        // The code leaves the record first, since admission may clear it or erase the record while
        // the code is still being read by reference. Moving from an optional leaves it engaged,
        // hence the reset that follows.
        std::optional<InviteCode> code = std::move(rec->invite_code);
        rec->invite_code.reset();
        if (!code) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        admit_through_invite(conn, *code, true);
        code->wipe();
    }

    // Denial does not ban the key, so the same viewer may connect and greet again.
    void operator()(DenyViewer& e) {
        if (PeerRecord* rec = first_of(e.peer, PeerState::Pending)) {
            st_.remove_peer(rec->conn_id, denied(1), close_code::kRefused);
        }
    }

    // Removes a viewer and keeps its key out. Without block, the ban lasts no longer than the next
    // StreamStarted, which clears recently_removed but leaves blocked alone.
    void operator()(KickViewer& e) {
        if (e.block) {
            s_.blocked.insert(e.peer);
            st_.emit(PersistBlock{e.peer});
        }
        s_.registry.remove_key(e.peer);
        // Forgetting the note means that a later admission of this key emits AdmissionNote again.
        s_.admission_noted.erase(e.peer);
        st_.ban_key(e.peer);
        const bool block = e.block;
        st_.remove_peers_of(
            e.peer, [](const PeerRecord& r) { return r.state != PeerState::Connected; },
            [block] { return std::optional<ControlMessage>(ControlMessage{proto::ControlFlag4{block}}); },
            close_code::kKicked);
    }

    void operator()(InviteIssued& e) {
        if (!s_.live) return;  // the event's code wipes itself
        // Expiry is kept on two clocks: the monotonic one for checking the invite and Unix seconds
        // for the live stream's details. A lifetime of 3,600 s adds 3,600,000,000 to now_ and
        // 3,600 to issued_unix_s. Sums that would overflow saturate.
        const std::uint64_t ttl_us = sat_mul(s_.settings.invite_ttl_s, kSecondUs);
        s_.invites.issue(e.code, sat_add(now_, ttl_us), s_.settings.invite_max_uses);
        LiveStream& live = *s_.live;
        live.invite_code = e.code;
        live.invite_expires_unix_s = sat_add(e.issued_unix_s, s_.settings.invite_ttl_s);
        live.invite_max_uses = s_.settings.invite_max_uses;
        // An event without an address keeps the one already in use.
        if (e.address) live.address = std::move(*e.address);
        st_.emit(RefreshInvite{});
    }

    void operator()(AddressChanged& e) {
        if (!s_.live) return;
        s_.live->address = std::move(e.address);
        st_.emit(RefreshInvite{});
    }

    // Lifts the block only; a key that was also kicked during this stream can still be refused
    // through recently_removed.
    void operator()(UnblockViewer& e) { s_.blocked.erase(e.peer); }

    void operator()(PathChanged& e) {
        PeerRecord* rec = st_.record(e.conn_id);
        if (!rec) return;
        rec->relay_only = e.relay_only;
        rec->path_timer.update(now_, e.relay_only != 0);
        if (rec->admitted()) st_.viewers_changed = true;
        deliver(st_, e.conn_id);
    }

    void operator()(FeedbackReceived& e) { handle_feedback(st_, e); }

    void operator()(ClockPingReceived& e) {
        PeerRecord* rec = st_.record(e.conn_id);
        if (!rec || !rec->admitted()) return;
        const std::uint32_t count = rec->ping_counter.count_one(now_);
        if (count <= kPongsPerSecond) {
            st_.emit(SendClockPong{e.conn_id, now_, e.t1_us, e.ping_id});
        } else if (count == kPingStrikeAt) {
            st_.strike(e.conn_id, 1);
        }
    }

    // Limits keyframe requests in two stages, first by the message bucket and then by a one-second
    // window for the connection. Only the request that opens a window is passed to the shared
    // gate.
    void operator()(KeyframeRequested& e) {
        PeerRecord* rec = st_.record(e.conn_id);
        if (!rec || !rec->control_open) return;
        // Counted before the stream and admission tests below, so requests that are then ignored
        // still use up the allowance.
        rec->message_count = sat_inc(rec->message_count);
        switch (rec->message_bucket.take(now_)) {
            case BucketAnswer::Granted: break;
            case BucketAnswer::RefusedQuietly: return;
            case BucketAnswer::RefusedReported: st_.strike(e.conn_id, 1); return;
        }
        // A different epoch means that the request belongs to another stream, such as one that has
        // since been replaced.
        if (!s_.live || !rec->admitted() || e.stream_epoch != s_.live->stream_epoch) return;
        KeyframeWindow& window = s_.keyframe_gate.window_for(e.conn_id, now_);
        // If a window opens at 5.0 s, requests up to 5.9 s only raise its count, and the sixth
        // costs one strike. A request at 6.0 s opens the next window with a count of 1.
        if (elapsed_us(now_, window.window_start_us) >= kSecondUs) {
            window.window_start_us = now_;
            window.last_us = now_;
            window.count = 1;
            st_.keyframe_gate();
            return;
        }
        window.count = sat_inc(window.count);
        window.last_us = now_;
        if (window.count == kKeyframeStrikeAt) st_.strike(e.conn_id, 1);
    }

    void operator()(ViewerFault& e) { st_.fault(e.reason, e.conn_id); }

    // The connection has already ended, so neither a message nor Disconnect is emitted. detach has
    // to run while the record still exists.
    void operator()(ViewerGone& e) {
        if (!st_.record(e.conn_id)) return;
        detach(st_, e.conn_id, static_cast<std::uint8_t>(e.reason ^ 2u));
        st_.forget_record(e.conn_id);
    }

    // Replaces any running stream with a new one. Blocked keys, strike logs and connections that
    // have not greeted carry over.
    void operator()(StreamStarted& e) {
        // Runs before the settings change, so the old stream is closed down under its own settings
        // and epoch.
        if (s_.live) stop(0);
        s_.settings = std::move(e.settings);
        // Needs the new settings, so it comes after their assignment.
        s_.rate_stats.reset(s_.settings.rate_policy);
        s_.keyframe_gate.clear();
        s_.recently_removed.clear();
        s_.approved.clear();
        s_.registry = ViewerRegistry{};
        s_.registry.stored_seen = s_.settings.seen_keys;
        s_.registry.stored_trusted = s_.settings.trusted_keys;
        s_.paused = false;
        s_.viewer_rates.clear();
        s_.tree.clear();
        s_.invites.reset();
        // Has to follow the reset above, which would otherwise drop the first invite.
        s_.invites.issue(e.first_invite, sat_add(now_, sat_mul(s_.settings.invite_ttl_s, kSecondUs)),
                         s_.settings.invite_max_uses);
        LiveStream live;
        live.address = std::move(e.address);
        live.invite_code = e.first_invite;
        live.invite_expires_unix_s = sat_add(e.issued_unix_s, s_.settings.invite_ttl_s);
        live.invite_max_uses = s_.settings.invite_max_uses;
        live.stream_epoch = e.stream_epoch;
        live.video = e.video;
        s_.live = std::move(live);
        st_.emit(StreamLive{});
    }

    void operator()(StreamStopped& e) {
        if (s_.live) stop(e.reason);
    }

    // Does the work that depends on time alone: late greetings, long waits, deliveries, target
    // bitrate, keyframes, promotion and the tree. Ids are gathered before acting, because
    // remove_peer erases from the map that the loops walk.
    void operator()(Tick&) {
        std::vector<ConnId> late_greetings, late_approvals, admitted;
        for (const auto& [conn, rec] : s_.peers) {
            if (rec.state == PeerState::Connected && now_ >= sat_add(rec.hello_deadline_us, kGreetingGraceUs)) {
                late_greetings.push_back(conn);
            }
        }
        for (ConnId conn : late_greetings) st_.remove_peer(conn, no_message(), close_code::kNoGreeting);
        for (const auto& [conn, rec] : s_.peers) {
            // A viewer that began to wait at 100 s is refused by the first tick at or after 400 s.
            if (rec.pending() && now_ >= sat_add(rec.state_since_us, kApprovalWaitUs)) late_approvals.push_back(conn);
        }
        for (ConnId conn : late_approvals) st_.remove_peer(conn, denied(5), close_code::kRefused);
        for (const auto& [conn, rec] : s_.peers) {
            if (rec.admitted()) admitted.push_back(conn);
        }
        for (ConnId conn : admitted) deliver(st_, conn);
        // The clean-up above also runs without a stream; the rest needs one.
        if (!s_.live) return;

        // Stale children go first, so that the target rate read next no longer takes them into
        // account.
        s_.rate_stats.drop_stale_children(now_, kStaleChildUs);
        st_.publish_target(s_.rate_stats.target_rate());

        s_.keyframe_gate.note_media_start(now_);
        if (s_.keyframe_gate.tick(now_)) st_.emit(RequestKeyframe{});

        for (auto& [peer, watch] : s_.registry.watch) {
            if (!watch.active || watch.promoted) continue;
            // Adds earlier watching time to the current stretch: 540 s from before plus 60 s now
            // reaches the 600 s needed.
            if (sat_add(watch.total_us, elapsed_us(now_, watch.since_us)) < kPromotionUs) continue;
            // Set once so that later ticks skip this viewer and TrustChanged with level 3 is not
            // repeated.
            watch.promoted = true;
            s_.registry.trusted.insert(peer);
            s_.registry.promoted_keys.insert(peer);
            st_.emit(TrustChanged{peer, 3});
            st_.viewers_changed = true;
        }
        tree_tick(st_);
    }

    void operator()(Pause&) {
        if (s_.live) s_.paused = true;
    }
    void operator()(Resume&) {
        if (s_.live) s_.paused = false;
    }

    // Works only for a key with an admitted connection; for others it does nothing.
    void operator()(TrustForSharing& e) {
        if (first_of(e.peer, PeerState::Admitted)) st_.trust_key(e.peer, 2);
    }

    void operator()(ForgetSeenViewers&) {
        // Returning true erases the key. Keys with a greeted connection stay, so viewers who are
        // present now keep their note.
        s_.admission_noted.erase_if([this](const PeerId& key, const auto&) {
            for (const auto& [conn, rec] : s_.peers) {
                if (rec.peer == key && rec.state != PeerState::Connected) return false;
            }
            return true;
        });
        s_.registry.clear_all();
        // Admitted viewers are still watching, so their watch is started again from now_ after the
        // registry was cleared.
        for (const auto& [conn, rec] : s_.peers) {
            if (rec.admitted()) s_.registry.start_watch(rec.peer, now_);
        }
        st_.viewers_changed = true;
    }

    void operator()(ShareStreamsReceived& e) { handle_share_streams(st_, e); }
    void operator()(ParentFailedReceived& e) { handle_parent_failed(st_, e); }
    void operator()(ChildReportReceived& e) { handle_child_report(st_, e); }
    void operator()(LinkStats& e) { handle_link_stats(st_, e); }

private:
    // Walks the map in connection id order, so the lowest matching id wins. The pointer stays
    // valid until that record is erased; null means no match.
    PeerRecord* first_of(const PeerId& peer, PeerState state) {
        for (auto& [conn, rec] : s_.peers) {
            if (rec.peer == peer && rec.state == state) return &rec;
        }
        return nullptr;
    }

    // Decides what happens to a greeted viewer, in this order: a full stream refuses, an approved
    // key enters without spending an invite, a session without approval admits through the invite,
    // and otherwise the viewer waits.
    void admission_decision(ConnId conn, std::uint32_t invite_number, const InviteCode& code) {
        PeerRecord* rec = st_.record(conn);
        if (!rec) return;
        if (st_.count_in(PeerState::Admitted) >= s_.settings.viewer_cap) {
            st_.remove_peer(conn, denied(2), close_code::kRefused);
            return;
        }
        if (s_.approved.contains(rec->peer)) {
            admit(conn, AdmissionKind::PreApproved);
            return;
        }
        if (!s_.settings.require_approval) {
            admit_through_invite(conn, code, false);
            return;
        }
        if (s_.settings.max_pending == 0) {
            // No one may wait: the newcomer is refused instead of queued beyond the limit.
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        // With a limit of 3 and viewers waiting since 10, 20 and 30, the one from 10 is refused to
        // make room. The newcomer is still Connected and not counted. The limit is at least 1
        // here, so longest is never null.
        while (st_.count_in(PeerState::Pending) >= s_.settings.max_pending) {
            const PeerRecord* longest = nullptr;
            for (const auto& [c, r] : s_.peers) {
                if (r.pending() && (!longest || r.state_since_us < longest->state_since_us)) longest = &r;
            }
            st_.remove_peer(longest->conn_id, denied(1), close_code::kRefused);
        }
        st_.send_control(conn, ControlMessage{proto::ControlNotice2{}});
        rec = st_.record(conn);
        rec->state = PeerState::Pending;
        rec->state_since_us = now_;
        // Remembered so that this viewer can be refused if someone else uses up the same invite,
        // and so that the report can show the invite's uses.
        rec->pending_invite = invite_number;
        rec->invite_code = code;  // the earlier value, if any, wipes itself
        st_.viewers_changed = true;
    }

    // Spends one use of the invite and then admits the viewer. A streamer's approval also accepts
    // a code that was revoked during the wait.
    void admit_through_invite(ConnId conn, const InviteCode& code, bool user_approved) {
        if (!s_.live) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        const InviteCheck invite = s_.invites.check(now_, code, {.consume = true, .allow_revoked = user_approved});
        if (!invite.accepted) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        const InviteEntry* entry = s_.invites.find_number(invite.number);
        const bool single_use = entry && entry->max_uses == 1;
        admit(conn, user_approved ? AdmissionKind::UserApproved
                                  : (single_use ? AdmissionKind::SingleUseInvite : AdmissionKind::Invite));
        // Once the last use is gone, others waiting on this invite are refused. With a single-use
        // invite and two viewers waiting, approving one removes the other.
        if (!invite.used_up) return;
        std::vector<ConnId> waiting;
        for (const auto& [c, r] : s_.peers) {
            if (c != conn && r.pending() && r.pending_invite == invite.number) waiting.push_back(c);
        }
        for (ConnId c : waiting) st_.remove_peer(c, denied(1), close_code::kRefused);
    }

    // Sends the stream's parameters, then marks the record Admitted and updates what is remembered
    // about the key. Without a live stream that has video parameters, the viewer is refused.
    void admit(ConnId conn, AdmissionKind kind) {
        PeerRecord* rec = st_.record(conn);
        if (!rec) return;
        if (!s_.live || !s_.live->video) {
            st_.remove_peer(conn, denied(1), close_code::kRefused);
            return;
        }
        const VideoParams& video = *s_.live->video;
        proto::Admit admit;
        admit.viewer_id = rec->peer;
        admit.codec = video.codec;
        admit.param_a = video.param_a;
        admit.param_b = video.param_b;
        admit.width = video.width;
        admit.height = video.height;
        admit.fps = video.fps;
        admit.audio = video.audio;
        admit.caps = rec->hello ? rec->hello->caps : 0;
        st_.send_control(conn, ControlMessage{admit});
        rec->state = PeerState::Admitted;
        rec->invite_code.reset();
        // Restarts the clock, so the time since this stamp now means watching, not waiting.
        rec->state_since_us = now_;
        rec->admission_kind = kind;
        st_.viewers_changed = true;
        const PeerId peer = rec->peer;
        // Only single-use invites and the streamer's own approval bring trust; ordinary invites
        // and pre-approved keys do not.
        if (kind == AdmissionKind::SingleUseInvite) st_.trust_key(peer, 1);
        if (kind == AdmissionKind::UserApproved) st_.trust_key(peer, 0);
        s_.registry.start_watch(peer, now_);
        // Lets the same key return during this stream as PreApproved, without a new use of the
        // invite.
        s_.approved.touch(peer, now_);
        // The test must come before the touch below, or the note would never be emitted.
        if (!s_.admission_noted.contains(peer)) st_.emit(AdmissionNote{peer});
        s_.admission_noted.touch(peer, now_);
        direct_slot_check(st_, conn);
    }

    // Ends the stream for greeted viewers and clears what belonged to it. Connections that have
    // not greeted stay open.
    void stop(std::uint8_t reason) {
        s_.tree.reset_timers();
        std::vector<ConnId> greeted;
        for (const auto& [conn, rec] : s_.peers) {
            if (rec.state != PeerState::Connected) greeted.push_back(conn);
        }
        for (ConnId conn : greeted) {
            // Must happen while live is still set, because the StreamEnded message takes its epoch
            // from there.
            st_.remove_peer(conn, ControlMessage{proto::StreamEnded{reason}}, close_code::kStreamStopped);
        }
        s_.invites.reset();
        s_.admission_noted.clear();
        s_.rate_stats.reset(s_.settings.rate_policy);
        s_.keyframe_gate.clear();
        s_.registry.clear_stream_parts();
        s_.paused = false;
        s_.viewer_rates.clear();
        s_.tree.clear();
        s_.live.reset();  // its invite code wipes itself
        st_.emit(SessionEnded{});
    }

    SessionStep& st_;
    StreamerSession& s_;
    // One reading serves the whole event, so all stamps and comparisons within it agree.
    const std::uint64_t now_;
};

}  // namespace

bool StreamSettings::trusts_relay(const std::string& url) const {
    // Compares whole strings, so two spellings of one address do not match; an empty list matches
    // nothing.
    return std::find(relay_urls.begin(), relay_urls.end(), url) != relay_urls.end();
}

StreamerSession::StreamerSession(const proto::Signer& identity) : identity_(&identity) {}

// Entry point for all events. However many steps set viewers_changed, PublishViewers is added
// once, after the other actions.
ActionList streamer_session_handle(StreamerSession& session, std::uint64_t now_us, StreamerSessionEvent event) {
    ActionList out;
    SessionStep step(session, now_us, out);
    Handler handler(step);
    std::visit(handler, event);
    if (step.viewers_changed) out.emplace_back(PublishViewers{});
    return out;
}

}  // namespace qm::session::streamer
