// The streamer task over the engine's endpoint: who is admitted, who is refused, in which envelope version
// and with which close code; every record a viewer gets is checked by python3-nacl.
#include <algorithm>

#include "node/streamer/support/quic_fixture.hpp"
#include "session/streamer/report.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;

TEST_F(StreamerOverQuic, AViewerWithTheInviteGetsAnAdmitSignedForItsConnection) {
    go_live(1);
    auto& watch = connect_viewer(52, quic_invite(1));
    ASSERT_TRUE(run_until(
        [&] { return std::holds_alternative<session::viewer::phase::Watching>(watch.session().state()); },
        30s))
        << "records seen: " << watch.records().size();
    ASSERT_EQ(watch.records().size(), 1u);
    const auto& admit = watch.records().front();
    EXPECT_TRUE(admit.verified);
    EXPECT_EQ(admit.envelope.kind, 1);
    EXPECT_EQ(admit.envelope.seq, 0u);
    const proto::PeerId viewer_key = endpoints_.back()->shared->id();
    EXPECT_TRUE(nacl_accepts(admit.bytes, watch, viewer_key));
    auto forged = admit.bytes;
    forged[proto::kEnvelopeSize] ^= 1;
    EXPECT_FALSE(nacl_accepts(forged, watch, viewer_key));
    // On the streamer's side: one viewer, greeted and admitted, its link attached by the peer task.
    ASSERT_TRUE(run_until(
        [&] {
            return streamer_->viewers().size() == 1 && streamer_->viewers().begin()->second.link &&
                   !streamer_->session().peers.empty() &&
                   streamer_->session().peers.begin()->second.admitted();
        },
        30s));
    EXPECT_FALSE(watch.closed().has_value());
}

// Refusals over the wire: each viewer gets exactly one signed Denied in its own envelope version, at
// sequence 0, and then the streamer's close with code 4. Each row has a streamer of its own.
struct RefusalRow {
    const char* name;
    bool live;
    std::optional<std::uint8_t> invite;
    std::uint8_t version;
};

class RefusalOverQuic : public StreamerOverQuic, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalOverQuic, OneDeniedInTheViewersVersionThenCloseFour) {
    const RefusalRow& r = GetParam();
    if (r.live) go_live(1);
    std::optional<ss::InviteCode> invite;
    if (r.invite) invite = quic_invite(*r.invite);
    auto& watch = connect_viewer(60, invite, r.version);
    const proto::PeerId viewer_key = endpoints_.back()->shared->id();
    ASSERT_TRUE(run_until([&] { return watch.closed().has_value(); }, 30s));
    EXPECT_EQ(watch.closed()->peer_code, 4u);
    ASSERT_EQ(watch.records().size(), 1u);
    const auto& denied = watch.records().front();
    ASSERT_GE(denied.bytes.size(), proto::kEnvelopeSize + proto::kSignatureSize);
    EXPECT_EQ(denied.bytes[0], r.version);
    EXPECT_EQ(denied.bytes[1], proto::kKindDenied);
    EXPECT_EQ(denied.envelope.seq, 0u);
    EXPECT_TRUE(nacl_accepts(denied.bytes, watch, viewer_key));
    EXPECT_TRUE(run_until([&] { return streamer_->viewers().empty(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalOverQuic,
                         ::testing::Values(RefusalRow{"Offline", false, std::nullopt, proto::kCurrentVersion},
                                           RefusalRow{"OfflineFirstVersion", false, std::nullopt, 1},
                                           RefusalRow{"UnknownInvite", true, 9, proto::kCurrentVersion},
                                           RefusalRow{"UnknownInviteFirstVersion", true, 9, 1}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                             return std::string(info.param.name);
                         });

p2p::Task<bool> open_and_write(std::shared_ptr<p2p::Connection> connection, std::vector<std::uint8_t> bytes,
                               std::optional<p2p::BiStream>& kept) {
    auto opened = co_await connection->open_bi();
    if (!opened) co_return false;
    auto written = co_await opened->send->write_all(bytes);
    kept.emplace(std::move(*opened));
    co_return written.has_value();
}

// An invite issued without a relay is refreshed once: the streamer watches the endpoint's ticket from the
// stream's going live until the first ticket that names a relay, and lets the watch go at the stream's end.
TEST_F(StreamerOverQuic, TheRefreshWatchIsHeldUntilATicketNamesARelay) {
    EXPECT_FALSE(streamer_->refresh_watch_held());
    go_live(1);
    ASSERT_TRUE(streamer_->refresh_watch_held()) << "the endpoint has no relay, so the invite has none";
    auto ticket = streamer_endpoint_->shared->ticket.borrow();
    ticket.lan_addrs.clear();  // a change that brings no relay
    streamer_endpoint_->shared->ticket.send(ticket);
    run_for(50ms);
    EXPECT_TRUE(streamer_->refresh_watch_held());
    ticket.relay_url = "https://relay.example.net/";
    streamer_endpoint_->shared->ticket.send(ticket);
    EXPECT_TRUE(run_until([&] { return !streamer_->refresh_watch_held(); }, 30s));
    // A stream that ends while the watch is held lets it go.
    p2p::testing::run(io_, streamer_->end_stream(std::nullopt, kEndByUser));
    go_live(2);  // its invite names no relay either: the addresses come with going live
    ASSERT_TRUE(streamer_->refresh_watch_held());
    p2p::testing::run(io_, streamer_->end_stream(std::nullopt, kEndByUser));
    EXPECT_FALSE(streamer_->refresh_watch_held());
}

// Viewers that break the rules before they are greeted: one that never greets is closed by the endpoint at
// its authentication deadline (code 5); one whose first record is a notice (too short for a greeting) by
// the streamer (code 6). Each dials from an address of its own.
TEST_F(ImpatientStreamerOverQuic, AViewerThatNeverGreetsGetsFiveAndOneThatSendsANoticeFirstSix) {
    auto silent = dial(70, 2);
    auto hasty = dial(71, 3);
    ASSERT_TRUE(silent && hasty);
    const std::vector<std::uint8_t> notice{
        0, 14, proto::kCurrentVersion, proto::kKindViewerNoticeB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::optional<p2p::BiStream> stream;  // the viewer keeps its side open
    auto connection = hasty->connection();
    ASSERT_TRUE(p2p::testing::run(io_, open_and_write(connection, kEarlyNotice, stream)));
    const auto closed = [](const std::shared_ptr<transport::MediaLink>& link) {
        return link->connection()->error().has_value();
    };
    ASSERT_TRUE(run_until([&] { return closed(silent) && closed(hasty); }, 30s));
    EXPECT_EQ(transport::close_reason_now(*silent->connection()).peer_code, 5u);
    EXPECT_EQ(transport::close_reason_now(*hasty->connection()).peer_code, 6u);
    EXPECT_TRUE(run_until([&] { return streamer_->viewers().empty(); }, 30s));
}

// One dial of a crowd, its link kept in `out` (none when the endpoint refused or ignored it).
p2p::Task<void> crowd_dial(std::shared_ptr<transport::EndpointShared> from, transport::DialTarget target,
                           std::optional<transport::DialedConnection>& out, int& done) {
    auto dialled = co_await transport::dial_peer(from, target);
    if (dialled) out.emplace(std::move(*dialled));
    ++done;
}

// A hundred viewers dialling at once from four addresses: the endpoint lets some in and refuses or ignores
// the rest; of those let in, three in four then send a notice before any greeting and the rest stay silent.
// Each is closed before its greeting with the endpoint's or the streamer's code (5 at the authentication
// deadline, which can pass for the first ones while the crowd still dials, 6 for the notice, 7 for a full
// accept channel), and the viewer table never outgrows its bound.
TEST_F(ImpatientStreamerOverQuic, AHundredViewersDiallingAtOnceStayWithinTheBounds) {
    constexpr int kCrowd = 100;
    std::vector<std::shared_ptr<transport::TransportEndpoint>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(bind(static_cast<std::uint8_t>(100 + i)));
        ASSERT_TRUE(crowd.back());
    }
    std::uint16_t port = 0;
    for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses())
        if (local.address().is_v4()) port = local.port();
    std::vector<std::optional<transport::DialedConnection>> links(kCrowd);
    std::vector<rt::AbortOnDrop<void>> dials;
    int done = 0;
    for (int i = 0; i < kCrowd; ++i) {
        transport::DialTarget target;
        target.direct_addresses.emplace_back(asio::ip::make_address("11.0.0." + std::to_string(1 + i % 4)),
                                             port);
        target.remote_key = streamer_endpoint_->shared->id();
        dials.emplace_back(
            rt::spawn(io_.get_executor(), crowd_dial(crowd[i]->shared, target, links[i], done)));
    }
    std::size_t most = 0;
    ASSERT_TRUE(run_until(
        [&] {
            most = std::max(most, streamer_->viewers().size());
            return done == kCrowd;
        },
        60s));
    // A starved thread can let every handshake of the crowd outlast its 3 s. Then the crowd's viewers dial
    // again one at a time, a second apart (their sources' windows are spent for a while), until one is let
    // in, so that the rules after the handshake are checked too.
    const auto none_in = [&] {
        return std::none_of(links.begin(), links.end(), [](const auto& l) { return l.has_value(); });
    };
    for (int i = 0; i < 40 && none_in(); ++i) {
        transport::DialTarget target;
        target.direct_addresses.emplace_back(asio::ip::make_address("11.0.0." + std::to_string(1 + i % 4)),
                                             port);
        target.remote_key = streamer_endpoint_->shared->id();
        p2p::testing::run(io_, crowd_dial(crowd[i]->shared, target, links[i], done));
        if (none_in()) run_for(1s);
    }
    std::vector<std::optional<p2p::BiStream>> streams(kCrowd);
    int admitted = 0;
    for (int i = 0; i < kCrowd; ++i) {
        if (!links[i]) continue;
        ++admitted;
        if (i % 4 == 3) continue;
        auto connection = links[i]->handle.link->connection();
        (void)p2p::testing::run(io_, open_and_write(connection, kEarlyNotice, streams[i]));
    }
    EXPECT_GT(admitted, 0);
    ASSERT_TRUE(run_until(
        [&] {
            most = std::max(most, streamer_->viewers().size());
            for (const auto& link : links)
                if (link && !link->handle.link->connection()->error()) return false;
            return true;
        },
        60s));
    EXPECT_LE(most, kMaxViewers);
    for (int i = 0; i < kCrowd; ++i) {
        if (!links[i]) continue;
        const auto code = transport::close_reason_now(*links[i]->handle.link->connection()).peer_code;
        EXPECT_TRUE(code == 5u || code == 6u || code == 7u) << i << ": " << code;
        if (i % 4 == 3) {
            EXPECT_NE(code, 6u) << i << ": a silent viewer broke no rule";
        }
    }
    EXPECT_TRUE(run_until([&] { return streamer_->viewers().empty(); }, 30s));
}

// Sixty-four viewers admitted in waves of eight fill the table (the stream's viewer cap is raised past what
// the page may set, so that admitted viewers alone can fill it); the 65th connection is closed with code 7
// at once and never reaches the session.
TEST_F(CrowdedStreamerOverQuic, TheSixtyFifthConnectionOfAFullTableIsClosedWithSevenAndNeverListed) {
    ASSERT_NO_FATAL_FAILURE(fill_table());
    ASSERT_EQ(streamer_->viewers().size(), kMaxViewers);
    auto late = dial_patiently(200, 2);
    ASSERT_TRUE(late);
    ASSERT_TRUE(run_until([&] { return late->connection()->error().has_value(); }, 30s));
    EXPECT_EQ(transport::close_reason_now(*late->connection()).peer_code, kCloseTableFull);
    run_for(100ms);
    EXPECT_EQ(streamer_->viewers().size(), kMaxViewers);
    const auto rows = ss::session_report(streamer_->session());
    EXPECT_EQ(rows.size(), kMaxViewers);
    const proto::PeerId late_key = quic_signer_of(200)->public_key();
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const ss::ReportRow& r) { return r.peer == late_key; }));
    EXPECT_EQ(admitted_.size(), kMaxViewers);
    EXPECT_EQ(admitted_closed(), "");
}


// One viewer of a crowd dialling at once: its link, or the dial's failure.
p2p::Task<void> dial_of_crowd(std::shared_ptr<transport::EndpointShared> from, transport::DialTarget target,
                              std::optional<transport::DialedConnection>& link,
                              std::optional<transport::TransportError>& error, int& done) {
    auto dialled = co_await transport::dial_peer(from, target);
    if (dialled) {
        link.emplace(std::move(*dialled));
    } else {
        error = dialled.error();
    }
    ++done;
}

// Viewers that dial at once, two from 11.0.0.2 and one from 11.0.0.3, round after round with the shipped
// limits but a window of ten minutes (with ten seconds, rounds that a loaded machine stretched past the window
// found it fresh): a source lets five new connections in per window, so the third round's second dial from
// 11.0.0.2 is refused before any handshake (the endpoint's CONNECTION_REFUSED, which a dial reports as a
// refusal), while the one from 11.0.0.3, whose window is its own, still dials, greets and is
// admitted. Every dial that completes is a viewer the streamer admits; a refused one never reaches the table.
TEST_F(OneWindowStreamerOverQuic, ViewersDiallingAtOnceAreAdmittedUntilTheirSourceRunsOutOfNewConnections) {
    go_live(1);
    std::uint16_t port = 0;
    for (const auto& local : streamer_endpoint_->shared->endpoint()->local_addresses())
        if (local.address().is_v4()) port = local.port();
    struct Round {
        int from_two;    // viewers dialling from 11.0.0.2 at once
        int from_three;  // ... and from 11.0.0.3
        int refused;     // of those from 11.0.0.2
    };
    // 2 + 2 from 11.0.0.2 make four of its five; of the third round's two, one more may pass. (A fourth
    // round's refusals would mostly be silence: a source hears at most one refusal a second.)
    const std::vector<Round> rounds{{2, 1, 0}, {2, 1, 0}, {2, 1, 1}};
    std::uint8_t seed = 100;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const Round& round = rounds[r];
        const int count = round.from_two + round.from_three;
        std::vector<std::optional<transport::DialedConnection>> links(count);
        std::vector<std::optional<transport::TransportError>> errors(count);
        std::vector<std::uint8_t> seeds;
        std::vector<rt::AbortOnDrop<void>> dials;
        int done = 0;
        for (int i = 0; i < count; ++i) {
            seeds.push_back(seed++);
            auto endpoint = bind(seeds.back());
            ASSERT_TRUE(endpoint);
            transport::DialTarget target;
            target.direct_addresses.emplace_back(asio::ip::make_address(i < round.from_two ? "11.0.0.2" : "11.0.0.3"),
                                                 port);
            target.remote_key = streamer_endpoint_->shared->id();
            dials.emplace_back(
                rt::spawn(io_.get_executor(), dial_of_crowd(endpoint->shared, target, links[i], errors[i], done)));
        }
        ASSERT_TRUE(run_until([&] { return done == count; }, 20s)) << "round " << r;
        std::vector<std::unique_ptr<WatchDriver>> watches;
        int refused = 0;
        for (int i = 0; i < count; ++i) {
            if (!links[i]) {
                ASSERT_EQ(errors[i]->kind, transport::TransportErrorKind::Refused)
                    << "round " << r << ": " << transport::describe(*errors[i]);
                EXPECT_LT(i, round.from_two) << "round " << r << ": the other source's window is its own";
                ++refused;
                continue;
            }
            const proto::PeerId me = quic_signer_of(seeds[i])->public_key();
            WatchOptions options{session::viewer::ViewerIdentity{
                me, *proto::parse_public_key(identity_->public_key()),
                session::viewer::HelloIdentity{me, "viewer", 0, 0}}};
            options.invite = quic_invite(1);
            options.closes_itself = false;
            watches.push_back(std::make_unique<WatchDriver>(io_.get_executor(), links[i]->handle.link,
                                                            std::move(options)));
            watches.back()->start();
        }
        EXPECT_EQ(refused, round.refused) << "round " << r;
        const auto watching = [&] {
            return std::count_if(watches.begin(), watches.end(), [](const auto& w) {
                return std::holds_alternative<session::viewer::phase::Watching>(w->session().state());
            });
        };
        ASSERT_TRUE(run_until([&] { return watching() == static_cast<long>(watches.size()); }, 60s))
            << "round " << r << ": " << watching() << " of " << watches.size() << " watching";
        EXPECT_EQ(streamer_->viewers().size(), watches.size()) << "round " << r;
        // The round leaves before the next dials.
        for (auto& link : links)
            if (link) link->handle.link->connection()->close(0);
        ASSERT_TRUE(run_until([&] { return streamer_->viewers().empty(); }, 30s)) << "round " << r;
        for (auto& watch : watches) retire(std::move(watch));
    }
}

}  // namespace
}  // namespace qm::node::streamer
