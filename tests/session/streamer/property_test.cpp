// Random event sequences against the streamer session: whatever the order, the session never crashes, every
// map stays within its bound, every tree and rate entry belongs to a live connection, and every close code
// is one the session defines. Seeded, so that a failure repeats.

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "session/streamer/report.hpp"
#include "session_fixture.hpp"

namespace qm::session::streamer::testing {
namespace {

// Every draw goes through one generator, so an added or removed draw changes all later events of
// that seed. Connection ids and keys come from small ranges on purpose: events then often meet a
// connection or key the session already knows, while some still name one it does not.
class RandomEvents {
  public:
    explicit RandomEvents(std::uint64_t seed) : rng_(seed) {}

    // Draws from 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest 64-bit value
    // and the draw would cover the whole range. How the distribution uses the generator is left to
    // the standard library, so a seed repeats its sequence only with the same one.
    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

    // Values for fields a peer could fill with anything: a quarter are 0, a quarter are one of the
    // three largest 64-bit values, where a careless addition wraps, and half lie below a billion.
    std::uint64_t wild() {
        switch (below(4)) {
            case 0:
                return 0;
            case 1:
                return UINT64_MAX - below(3);
            default:
                return below(1'000'000'000);
        }
    }
    // Mostly a connection the session holds, sometimes any.
    ConnId conn() {
        // The ids 101 and 102 that seed_tree uses lie outside the fallback range of 1 to 60, so
        // picks from the live map like this one are what reaches them.
        if (session_ && !session_->peers.empty() && chance(80)) {
            auto it = session_->peers.begin();
            std::advance(it, static_cast<long>(below(session_->peers.size())));
            return it->first;
        }
        return 1 + below(60);
    }
    PeerId peer() {
        // The fallback draws from the same 30 keys that ViewerConnected uses, so it can name a
        // viewer who has left or one who has not come yet.
        if (session_ && !session_->peers.empty() && chance(70)) return session_->peers.at(conn_of_any()).peer;
        return key(static_cast<std::uint8_t>(1 + below(30)));
    }
    // A connection the predicate picks, when there is one and the dice say so; else conn().
    template <class Pred>
    ConnId conn_where(Pred pred, int percent) {
        // The roll comes before the search, and an empty result falls through to conn(), so
        // callers must expect a connection that does not satisfy the predicate, or one the session
        // does not hold.
        if (session_ && chance(percent)) {
            std::vector<ConnId> fits;
            for (const auto& [c, rec] : session_->peers) {
                if (pred(rec)) fits.push_back(c);
            }
            if (!fits.empty()) return fits[below(fits.size())];
        }
        return conn();
    }
    // Mostly a connection without a stored greeting, so that HelloReceived gets viewers admitted;
    // the remaining picks can repeat a greeting, which the session treats as a fault.
    ConnId greeting_conn() {
        return conn_where([](const PeerRecord& r) { return !r.hello; }, 90);
    }
    // The comparison is exact: a record whose caps hold further bits is not picked here and turns
    // up only through the fallback.
    ConnId relay_conn() {
        return conn_where([](const PeerRecord& r) { return r.hello && r.hello->caps == 3; }, 80);
    }
    // Needs session_ set and at least one peer; on an empty map below(0) would give an arbitrary
    // distance to advance. peer() checks both before it calls this.
    ConnId conn_of_any() {
        auto it = session_->peers.begin();
        std::advance(it, static_cast<long>(below(session_->peers.size())));
        return it->first;
    }

    // The kind of the next event, weighted so that viewers get far enough to be admitted and measured.
    std::uint64_t kind() {
        // An index into this table is a case label in next(), and the last one, 25, lands in the
        // default branch with LinkStats. A new event kind needs both a weight and a case at the
        // same position.
        static constexpr std::array<std::uint8_t, 26> kWeights{10, 10, 2, 3, 1, 1, 2, 1, 1, 3, 8, 4, 4,
                                                               1,  1,  6, 1, 6, 1, 1, 2, 1, 4, 3, 4, 8};
        std::uint64_t total = 0;
        for (auto w : kWeights) total += w;
        // Walks the weights until the pick fits. A pick of 21, for example, drops to 11 and then
        // to 1, which is below the weight 2 at index 2, so a HelloTimeout comes out.
        std::uint64_t pick = below(total);
        for (std::size_t i = 0; i < kWeights.size(); ++i) {
            if (pick < kWeights[i]) return i;
            pick -= kWeights[i];
        }
        return 17;
    }
    // Code 1 comes with every stream started here, while 2 to 4 become valid only through a random
    // InviteIssued, so greetings present known and unknown codes.
    std::uint8_t invite() { return static_cast<std::uint8_t>(1 + below(4)); }

    // Keeps a pointer to the session for the picks of this call, so the session must outlive it.
    // The session is only read; `now` serves to place time stamps near the present.
    StreamerSessionEvent next(std::uint64_t now, const StreamerSession& session) {
        session_ = &session;
        switch (kind()) {
            case 0: {
                ViewerConnected e;
                // Two sources at most occur in these events, told apart by the first field alone,
                // so many viewers share one.
                e.source = AdmissionSource{static_cast<std::uint8_t>(below(2) ? 4 : 0xFF), {}};
                e.relay_only = static_cast<std::uint8_t>(below(2));
                // Id and key are drawn independently: an id may already be in use, and one key may
                // hold several connections at once.
                e.conn_id = 1 + below(60);
                e.peer = key(static_cast<std::uint8_t>(1 + below(30)));
                // One deadline in ten is wild: 0 is long past, and a value near UINT64_MAX wraps
                // as soon as anything is added to it.
                e.hello_deadline_us = chance(90) ? now + below(10'000'000) : wild();
                return e;
            }
            case 1: {
                HelloReceived e;
                e.conn_id = greeting_conn();
                e.greeting.form = chance(90) ? HelloForm::Current : static_cast<HelloForm>(below(3));
                // The long variant runs from 0 to 299 bytes of a control character, so empty and
                // oversized names both occur.
                e.greeting.name = chance(50) ? "Ada" : std::string(below(300), '\x7f');
                // Version 0.0.0 is below the minimum 1.0.0 of default_settings, so about a tenth
                // of the greetings take the update path.
                e.greeting.app_version = {static_cast<std::uint16_t>(chance(90) ? 1 : 0), 0, 0};
                e.greeting.caps = static_cast<std::uint16_t>(below(65536));
                // About 70% of greetings carry code 1, that is 0.9 x (0.7 + 0.3 x 1/4); a tenth
                // carry no invite.
                if (chance(90)) e.greeting.invite_code = code(chance(70) ? 1 : invite());
                return e;
            }
            case 2:
                return HelloTimeout{conn()};
            case 3:
                return ApproveViewer{peer()};
            case 4:
                return DenyViewer{peer()};
            case 5:
                // Braces matter where an event takes several draws: their elements are evaluated
                // left to right, whereas the order of ordinary call arguments is open and could
                // change the sequence of a seed.
                return KickViewer{peer(), chance(10)};
            case 6:
                return InviteIssued{code(invite()), wild(), std::nullopt};
            case 7:
                return AddressChanged{};
            case 8:
                return UnblockViewer{peer()};
            case 9:
                return PathChanged{static_cast<std::uint8_t>(below(3)), conn()};
            case 10: {
                FeedbackReceived e;
                e.conn_id = conn();
                e.bytes_sent = wild();
                e.rtt_us = below(2) ? below(300'000) : wild();
                e.loss_floor_ppm = chance(70) ? 0 : static_cast<std::uint32_t>(below(2'000'000));
                e.report.interval_us = static_cast<std::uint32_t>(below(300'000));
                e.report.count = static_cast<std::uint32_t>(below(2'000'000));
                e.report.lost_frames = chance(70) ? 0 : static_cast<std::uint16_t>(below(100));
                // Drawn apart from the array below, whose slots are all filled, so the count and
                // the number of filled entries need not agree.
                e.report.entry_count = static_cast<std::uint8_t>(below(40));
                for (std::size_t i = 0; i < e.report.entries.size(); ++i) {
                    const std::uint64_t capture = chance(95) ? now - below(100'000) : wild();
                    // The first arrival may lie in the future: a capture 50 ms ago plus 150 ms is
                    // 100 ms after now. With a wild capture near UINT64_MAX the sum wraps and
                    // arrival precedes capture.
                    const std::uint64_t first = capture + below(200'000);
                    e.report.entries[i] = {capture, first, first + below(20'000),
                                           static_cast<std::uint32_t>(below(1000)),
                                           static_cast<std::uint32_t>(below(2'000'000))};
                }
                return e;
            }
            case 11:
                return ClockPingReceived{conn(), wild(), static_cast<std::uint32_t>(below(100))};
            case 12:
                return KeyframeRequested{conn(), chance(80) ? SessionTest::epoch() : StreamId8{}};
            case 13:
                return ViewerFault{static_cast<std::uint8_t>(below(9)), conn()};  // rare: weight 1
            case 14:
                return ViewerGone{static_cast<std::uint8_t>(below(4)), conn()};
            case 15: {
                // Five in a hundred of these picks start a stream, which is 6/89 x 0.05, or about
                // 5 starts in 1500 events. A start ends the stream that is running, so more of
                // them would leave viewers little time to progress.
                if (!chance(5)) return Tick{};
                StreamStarted e;
                e.settings = SessionTest::default_settings();
                e.settings.require_approval = chance(50);
                e.settings.forwarding_enabled = chance(50);
                e.settings.upload_bps = below(50'000'000);
                // Both limits can be 0, and invite_max_uses below can be 0 as well, which means
                // unlimited.
                e.settings.max_pending = static_cast<std::uint32_t>(below(4));
                e.settings.viewer_cap = static_cast<std::uint32_t>(below(8));
                e.settings.invite_max_uses = static_cast<std::uint16_t>(below(3));
                // The largest lifetime overflows if it is converted to microseconds or added to a
                // start time without care.
                e.settings.invite_ttl_s = chance(90) ? below(1000) : UINT64_MAX;
                e.first_invite = code(1);
                e.stream_epoch = SessionTest::epoch();
                // One stream in ten has no video parameters; viewers who greet it are refused.
                if (chance(90)) e.video = VideoParams{1280, 720, 30, 0, 0, true, proto::VideoCodec::Av1};
                return e;
            }
            case 16:
                // With weight 1 of 89, a stop comes about 17 times in 1500 events, more often than
                // a start, so long stretches run with no live stream.
                return StreamStopped{static_cast<std::uint8_t>(below(3))};
            case 17:
                return Tick{};
            case 18:
                return Pause{};
            case 19:
                return Resume{};
            case 20:
                return TrustForSharing{peer()};
            case 21:
                // Both arms name the event type because a conditional expression finds no common
                // type for two unrelated structs.
                return chance(10) ? StreamerSessionEvent{ForgetSeenViewers{}} : StreamerSessionEvent{Tick{}};
            case 22: {
                ShareStreamsReceived e{relay_conn(), std::nullopt, chance(5)};
                // The first address is the one default_settings lists in relay_urls and the second
                // is not; a tenth of the messages carry no address.
                if (chance(90))
                    e.url = chance(90) ? "https://relay.example.net/" : "https://elsewhere.example/";
                return e;
            }
            case 23:
                return ParentFailedReceived{static_cast<std::uint8_t>(below(6)), peer(),
                                            static_cast<std::uint8_t>(below(8)), relay_conn()};
            case 24:
                return ChildReportReceived{
                    static_cast<std::uint32_t>(below(3)),
                    static_cast<std::uint32_t>(below(20'000)),
                    static_cast<std::uint16_t>(below(1000)),
                    static_cast<std::uint16_t>(below(60)),
                    {static_cast<std::uint16_t>(below(500)), static_cast<std::uint16_t>(below(500))},
                    relay_conn()};
            default: {
                LinkStats e;
                e.conn_id = conn();
                e.path_rtt_us = below(2) ? below(200'000) : wild();
                // The counters are drawn afresh each time, so they can run backwards between two
                // events, and losses can exceed the packets sent, say 90 lost of 20.
                e.packets_sent = below(2) ? below(5000) : wild();
                e.packets_lost = below(2) ? below(100) : wild();
                e.shard_bytes_sent = wild();
                e.frame_bytes_sent = wild();
                e.repair_bytes_sent = wild();
                e.blocks_sent = static_cast<std::uint32_t>(below(200));
                e.repairs_answered = static_cast<std::uint32_t>(below(10));
                e.repairs_refused = static_cast<std::uint32_t>(below(3));
                e.datagrams_ok = chance(80);
                return e;
            }
        }
    }

  private:
    std::mt19937_64 rng_;
    // Not owned, and null until the first next(); the pick helpers test it before they use it.
    const StreamerSession* session_{nullptr};
};

class RandomSequences : public SessionTest {
  protected:
    // Counts action names and control message texts over all seeds of a test, so the test can show
    // at its end that the interesting paths ran.
    std::map<std::string, std::size_t> seen;

    // A parent at 101 feeding a child at 102, as a build that lets viewers relay would set it up, so that
    // the random events also take the tree apart.
    void seed_tree() {
        for (ConnId conn : {ConnId{101}, ConnId{102}}) {
            const std::uint8_t peer = static_cast<std::uint8_t>(conn);
            // Only the child comes in as relay_only, so the parent's media can start with its
            // greeting.
            connect(conn, peer, conn == 102 ? 1 : 0);
            handle(hello(conn));
            // A greeting may have closed its connection, and record() would then throw from at().
            if (!session.peers.contains(conn)) return;
            // Written into the stored greeting because hello() announces kCapsFecRx alone unless
            // told otherwise.
            record(conn).hello->caps = proto::kCapsFecRx | proto::kCapsRelay;
            handle(TrustForSharing{key(peer)});
            handle(ShareStreamsReceived{conn, std::string("https://relay.example.net/"), false});
            FeedbackReceived clean;
            clean.conn_id = conn;
            clean.report.entry_count = 4;
            handle(std::move(clean));
        }
        now += kSecond;
        // The actions of this first Tick are dropped; just those of the second are checked and
        // counted.
        handle(Tick{});
        now += 10 * kSecond;
        check_invariants(handle(Tick{}));
    }

    // Looks at the actions first and then at the state they left behind. A failed ASSERT returns
    // from this function only, so a caller that loops has to test HasFatalFailure() itself.
    void check_invariants(const ActionList& actions) {
        std::size_t publishes = 0;
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const std::string text = describe(actions[i]);
            // For "Send 3 Denied(1)" this counts "Send" and the next line counts "Denied(1)". A
            // text without a space is counted whole, because find then returns npos.
            ++seen[text.substr(0, text.find(' '))];
            if (text.rfind("Send", 0) == 0) ++seen[text.substr(text.rfind(' ') + 1)];
            if (const auto* d = std::get_if<Disconnect>(&actions[i])) {
                ASSERT_GE(d->close_code, 2u);
                ASSERT_LE(d->close_code, 9u);
            }
            if (std::holds_alternative<PublishViewers>(actions[i])) {
                ++publishes;
                ASSERT_EQ(i, actions.size() - 1) << "PublishViewers comes last";
            }
            if (const auto* t = std::get_if<SetTargetBitrate>(&actions[i])) {
                ASSERT_GE(t->bps, session.rate_stats.config().min_bps);
            }
        }
        ASSERT_LE(publishes, 1u);

        // Recounted from the peer map, so that the limits are tested against the records
        // themselves.
        std::size_t greeting = 0, pending = 0, admitted = 0, media = 0;
        for (const auto& [conn, rec] : session.peers) {
            greeting += rec.state == PeerState::Connected;
            pending += rec.pending();
            admitted += rec.admitted();
            media += rec.media_active;
            if (rec.media_active) {
                ASSERT_TRUE(rec.admitted());
            }
        }
        ASSERT_LE(greeting, kMaxAwaitingGreeting);
        // A setting of 0, which random streams do draw, is checked here as 1; the same holds for
        // the viewer cap.
        ASSERT_LE(pending, std::max<std::size_t>(session.settings.max_pending, 1));
        ASSERT_LE(admitted, std::max<std::size_t>(session.settings.viewer_cap, 1));
        ASSERT_LE(media, admitted);
        ASSERT_LE(session.recently_removed.size(), kMarkedKeysCapacity);
        ASSERT_LE(session.abuse_strikes.size(), kStrikeLogsCapacity);
        ASSERT_LE(session.invites.entries().size(), kMaxInvites);
        ASSERT_LE(session.keyframe_gate.table.size(), kKeyframeTableSize);
        ASSERT_LE(session.rate_stats.children().size(), rate::kMaxChildren);
        ASSERT_LE(session.tree.pairs.size(), kMaxPairRecords);
        // The watch list may pass its soft limit, but by no more than one entry per admitted
        // viewer.
        ASSERT_LE(session.registry.watch.size(), kWatchSoftLimit + admitted);
        const auto live = [&](ConnId c) { return session.peers.contains(c); };
        for (const auto& [c, v] : session.viewer_rates) ASSERT_TRUE(live(c));
        for (const auto& [c, v] : session.tree.relay_offers) ASSERT_TRUE(live(c));
        for (const auto& [c, v] : session.tree.candidates) ASSERT_TRUE(live(c));
        for (const auto& [c, v] : session.tree.needs_parent) ASSERT_TRUE(live(c));
        // Capacity is tied to the tree and not just to the connection: an entry has to go when the
        // viewer stops being a child.
        for (const auto& [c, v] : session.tree.relay_capacity) ASSERT_TRUE(session.tree.is_child(c));
        for (const auto& [c, a] : session.tree.assignments) {
            ASSERT_TRUE(live(c));
            // Both ends must be live, so a parent that leaves has to take the assignments of its
            // children with it.
            ASSERT_TRUE(live(a.parent_conn));
        }
        for (const rate::ChildRateState& child : session.rate_stats.children()) ASSERT_TRUE(live(child.id));
        for (const KeyframeWindow& w : session.keyframe_gate.table) ASSERT_TRUE(live(w.conn_id));
        if (!session.live) {
            ASSERT_TRUE(session.invites.entries().empty());
        }
        // Viewers still to greet get no row, so waiting and admitted viewers together bound the
        // report.
        ASSERT_LE(session_report(session).size(), pending + admitted);
    }
};

TEST_F(RandomSequences, NeverCrashOrOutgrowTheirBounds) {
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        // A fresh session per seed keeps a failure independent of earlier seeds; `seen` alone
        // carries over.
        session = StreamerSession(signer_for(kStreamerSeed));
        now = 1000 * kSecond;
        StreamSettings settings = default_settings();
        settings.forwarding_enabled = true;
        settings.upload_bps = 20'000'000;
        go_live(settings);
        // Odd seeds start with an empty session, so sequences that build everything from random
        // events are covered too.
        if (seed % 2 == 0) seed_tree();
        RandomEvents events(seed);
        for (int i = 0; i < 1500; ++i) {
            // One step in twenty jumps up to 70 s, one goes back up to 1 s and the rest advance up
            // to 0.3 s. That averages about 1.9 s, so a run spans some 45 minutes, well past the
            // 300 s approval wait and the 600 s of watching.
            switch (events.below(20)) {
                case 0:
                    now += events.below(70 * kSecond);
                    break;  // long gaps reach every timer
                case 1:
                    // The minimum stops the clock at 0, where the unsigned subtraction would
                    // otherwise wrap.
                    now -= std::min(now, events.below(kSecond));
                    break;  // a stamp from the past
                default:
                    now += events.below(300'000);
            }
            StreamerSessionEvent event = events.next(now, session);
            // Some builds let viewers relay: grant it now and then, so the tree's paths run too.
            if (auto* h = std::get_if<HelloReceived>(&event); h && events.chance(30)) {
                // Copied first, because h points into the event that the next line moves away.
                const ConnId conn = h->conn_id;
                check_invariants(handle(std::move(event)));
                // The greeting may have been refused and its connection closed, so the record is
                // looked up again before the capability is written.
                if (auto it = session.peers.find(conn); it != session.peers.end() && it->second.hello) {
                    it->second.hello->caps = proto::kCapsFecRx | proto::kCapsRelay;
                    session.registry.trusted.insert(it->second.peer);
                }
                continue;
            }
            check_invariants(handle(std::move(event)));
            // Ends the test at the first broken rule; otherwise each later event would report the
            // same damage again.
            if (HasFatalFailure()) return;
        }
    }

    // The sequences reach admission, media, error correction, the bitrate and the tree.
    for (const char* kind : {"Send", "Start", "Fec", "Bitrate", "Penalize", "AssignParent", "ChildNotice"}) {
        // Without this, the bounds could hold merely because no viewer ever got in. A kind that
        // never occurred reads as 0, and EXPECT lets all missing kinds be listed.
        EXPECT_GT(seen[kind], 0u) << kind;
    }
}

TEST_F(RandomSequences, FloodsOfGreetingsPingsAndTreeMessagesStayBounded) {
    go_live();
    for (ConnId c = 1; c <= 5000; ++c) {
        // Seeds 0 to 199 recur, so keys return on new connections. The streamer's own seed, 200,
        // is never reached, and 250 and 251 stay unused for the later phases.
        connect(c, static_cast<std::uint8_t>(c % 200));
        // Every third greeting has the invite and the others have none, so refusals and admissions
        // interleave while the clock stands still.
        check_invariants(handle(hello(c, c % 3 == 0 ? std::optional<std::uint8_t>(1) : std::nullopt)));
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(session.peers.size(), 10u) << "every refused greeting closed its connection; 10 are admitted";
    go_live();  // ends the admitted ones
    admit(9000, 250);
    std::size_t pongs = 0;
    for (int i = 0; i < 10'000; ++i) {
        // A thousand pings a second for at most 10 s; the loop ends early once the strikes close
        // the connection.
        now += 1000;
        const ActionList actions = handle(ClockPingReceived{9000, now, 0});
        for (const auto& a : actions) pongs += std::holds_alternative<SendClockPong>(a);
        check_invariants(actions);
        if (!session.peers.contains(9000)) break;
    }
    // 10 answers x 10 s gives 100, and another 10 allow for a window that starts at the edge.
    EXPECT_LE(pongs, 110u) << "at most 10 answers a second over 10 s";
    admit(9001, 251);
    record(9001).hello->caps = proto::kCapsFecRx | proto::kCapsRelay;
    for (int i = 0; i < 5000 && session.peers.contains(9001); ++i) {
        now += 100;
        check_invariants(
            handle(ShareStreamsReceived{9001, std::string("https://relay.example.net/"), false}));
        // Sent even if the message before it closed the connection, so a report from a connection
        // that has just gone is covered as well.
        check_invariants(handle(ChildReportReceived{1, 10, 0, 0, {0, 0}, 9001}));
    }
    EXPECT_FALSE(session.peers.contains(9001)) << "a flood of tree messages ends in strikes";
}

}  // namespace
}  // namespace qm::session::streamer::testing
