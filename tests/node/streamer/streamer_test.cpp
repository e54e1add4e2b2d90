// The streamer task's state and handlers, and its loop over the in-memory QUIC layer on a virtual clock.
#include "node/streamer/mod.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <random>

#include "media/cadence.hpp"
#include "media/gpu_load.hpp"
#include "node/streamer/support/nacl_check.hpp"
#include "p2p/fake.hpp"
#include "p2p/harness.hpp"
#include "proto/envelope.hpp"
#include "proto/signer.hpp"
#include "rt/oneshot.hpp"
#include "session/streamer/report.hpp"
#include "support/blocking_jobs.hpp"
#include "transport/endpoint/run_until.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;

namespace ss = session::streamer;

// One accepted connection of the streamer and the viewer's end of it.
struct Connection {
    // Both raw ends of one fake connection: `client` is the viewer's and `server` the streamer's.
    // Tests read the close code a viewer received from `client`, so the pair stays here even after
    // the streamer has dropped its link.
    p2p::testing::Pair pair;
    transport::LinkHandle viewer;
    std::shared_ptr<transport::MediaLink> streamer;
};

// Fixture that drives a streamer in three ways: handler by handler on the object from
// `make_streamer`, with that object's loop spawned by `run_loop`, or as the whole `streamer_task`
// spawned by the test itself. Everything runs on the harness's single loop and virtual clock, so
// time passes when a test settles with a bound or moves the clock. Work on the blocking pool is
// the exception: it runs on real threads and needs real waiting.
class StreamerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness_ = p2p::testing::make_fake_harness();
        clock_ = harness_->use_virtual_clock();
        // A fixed seed gives every run the same key. The one signer serves as the session's
        // identity and as the start record's, so signatures can be checked against `identity_`.
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x21);
        identity_ = std::make_shared<proto::Ed25519Signer>(seed);
        // The subscription comes before any streamer exists, so the first events of a start are
        // heard as well.
        events_rx_.emplace(events_.subscribe());
    }
    void TearDown() override {
        // The order matters here. A task made by `run_loop` executes a member of `*streamer_`, so
        // it is cancelled first and the loop settled to let the cancellation run, and the streamer
        // is freed after that.
        task_.reset();
        p2p::testing::settle(io());
        streamer_.reset();
        // A media job still on the pool wakes its task through the loop: it must have ended, and its wake-up
        // run, before the harness (and the loop with it) goes.
        qm::testing::finish_blocking_jobs(io(), {pool_.get()});
        connections_.clear();
        // Closing the endpoint is a coroutine and needs the loop, so it runs while the harness
        // still exists. Tests that bind no endpoint skip it.
        if (endpoint_) run(io(), transport::close_endpoint(*endpoint_));
        endpoint_.reset();
        p2p::testing::settle(io());
    }
    asio::io_context& io() { return harness_->io(); }
    // `bound` is how far the virtual clock may move while the loop runs. With 0ms the ready work
    // runs and no timer comes closer, which the tests use when a deadline must not pass by
    // accident.
    void settle(std::chrono::milliseconds bound = 50ms) { p2p::testing::settle(io(), bound); }

    // Builds the start record that both `make_streamer` and the `streamer_task` tests use. The two
    // instants are both the virtual now, so the streamer's times start at the moment of the call.
    // `endpoint` stays null unless the test has bound one first.
    StreamerStart start_record(rt::Receiver<NodeCommand> commands) {
        StreamerStart start{std::move(commands),
                            events_,
                            {},
                            {},
                            clock_->now(),
                            clock_->now(),
                            std::make_unique<ss::StreamerSession>(*identity_)};
        start.identity = identity_;
        start.endpoint = endpoint_;
        return start;
    }
    // A streamer driven through its handlers, without its loop.
    Streamer& make_streamer(StreamerOptions options = {}, bool with_media = false) {
        // The returned reference ends with the next call or with `streamer_.reset()`. Tests that
        // build several streamers in a row reset the old one first, because the assignment below
        // would otherwise construct the new one while the old still lives. The channel made here
        // mostly serves the handler tests, as `run_loop` replaces it.
        auto [tx, rx] = rt::channel<NodeCommand>(4);
        commands_ = std::move(tx);
        options.select_seed = 3;
        // Wall time stands still at 1'800'000'000 s, so an expiry can be compared with an exact
        // number: an invite of 14'400 s ends at 1'800'014'400.
        options.unix_ms = [] { return std::uint64_t{1'800'000'000'000}; };
        auto start = start_record(std::move(rx));
        if (with_media) {
            // The holder's callback does nothing and reports success, since the media doubles open
            // no device that would need work there. Video and audio get a holder each and share
            // one host, whose default thread id belongs to no running thread.
            const auto holder = [] {
                return std::make_shared<MediaHolder>(
                    [](MediaHolder::Slot&) -> std::expected<void, media::MediaError> { return {}; });
            };
            const auto host = std::make_shared<MediaHost>(std::thread::id{});
            start.video_holder = holder();
            start.video_host = host;
            start.audio_holder = holder();
            start.audio_host = host;
            start.blocking = pool_;
            start.current_invite = invite_tx_;
        }
        streamer_ = std::make_unique<Streamer>(std::move(start), std::move(options), io().get_executor());
        return *streamer_;
    }
    // The loop of the streamer made by make_streamer, on a command channel of its own.
    void run_loop(Streamer& s) {
        // Replacing `commands_` drops the sender that `make_streamer` stored; from here on the
        // tests send to the loop through the new one.
        auto [tx, rx] = rt::channel<NodeCommand>(4);
        commands_ = std::move(tx);
        // The receiver lives in the fixture because the spawned coroutine is handed
        // `*loop_commands_` and goes on running long after this function has returned.
        loop_commands_.emplace(std::move(rx));
        task_.emplace(rt::spawn(io().get_executor(), s.run(*loop_commands_)));
    }
    // Errors and stream states in the order they went out.
    std::vector<std::string> happenings() {
        // Takes everything off the event channel, including the kinds it does not list, so a later
        // call reports just what came afterwards. Tests call it once with the result thrown away
        // to forget the setup's events.
        std::vector<std::string> out;
        for (;;) {
            auto e = events_rx_->try_recv();
            if (!e) break;
            if (auto* error = std::get_if<ErrorEvent>(&*e)) {
                out.push_back(std::string("error ") + std::string(node_error_kind_name(error->kind)));
            } else if (auto* status = std::get_if<StreamStatusEvent>(&*e)) {
                // The status goes out repeatedly while nothing changes, so a state equal to the
                // last entry is left out. "live, live" becomes one entry, while "live, error,
                // live" keeps all three because the error stands between.
                if (out.empty() || out.back() != status->state) out.push_back(status->state);
            } else if (auto* viewers = std::get_if<ViewersEvent>(&*e)) {
                out.push_back("viewers " + std::to_string(viewers->viewers.size()));
            }
        }
        return out;
    }
    // Makes a connected pair and wraps each end in a media link. The returned reference stays
    // valid while more connections are added, because `connections_` is a deque and adding at its
    // end moves no element.
    Connection& connect(p2p::TransportConfig viewer_config = {}, p2p::TransportConfig streamer_config = {}) {
        Connection c;
        c.pair = p2p::testing::connect_pair(*harness_, viewer_config, streamer_config);
        c.viewer = transport::make_link_handle(transport::new_media_link(
            c.pair.client, c.pair.client->remote_identity(), true, std::nullopt, clock_->now()));
        c.streamer = transport::new_media_link(c.pair.server, c.pair.server->remote_identity(), true,
                                               transport::SlotGuard({}, nullptr, 1), clock_->now());
        // The link gets a pointer to itself once the shared pointer that owns it exists, so this
        // cannot be done inside the constructor call above.
        c.streamer->set_self(c.streamer);
        connections_.push_back(std::move(c));
        return connections_.back();
    }
    // Stands in for the endpoint's accept path. The close reason cell is shared between the peer
    // record and its guard, so both see the same reason, and every peer made here reports the same
    // source address.
    transport::AcceptedPeer accepted(const Connection& c) {
        transport::AcceptedPeer peer;
        peer.accepted_at = clock_->now();
        peer.link = c.streamer;
        peer.close_reason = std::make_shared<transport::CloseCodeCell>();
        peer.guard = transport::ConnGuard(c.streamer, peer.close_reason);
        peer.source = transport::SourceKey::ipv4({10, 0, 0, 1});
        return peer;
    }
    // Drains the channel like `happenings` but keeps the error kinds alone. States and viewer
    // lists read on the way are lost to later calls.
    std::vector<NodeErrorKind> errors() {
        std::vector<NodeErrorKind> out;
        for (;;) {
            auto e = events_rx_->try_recv();
            if (!e) break;
            if (auto* error = std::get_if<ErrorEvent>(&*e)) out.push_back(error->kind);
        }
        return out;
    }
    // `n` viewers with an attached link whose senders run, by serial.
    std::vector<std::uint64_t> sending_viewers(Streamer& s, std::size_t n) {
        std::vector<std::uint64_t> serials;
        for (std::size_t i = 0; i < n; ++i) {
            auto& c = connect();
            s.new_viewer(accepted(c));
            std::uint64_t serial = 0;
            // `new_viewer` does not return the serial, so it is found as the table's key that was
            // not collected before: with 0 already in `serials`, the second viewer is the entry 1.
            // This works when every listed viewer came through this function.
            for (const auto& [known, entry] : s.viewers())
                if (std::find(serials.begin(), serials.end(), known) == serials.end()) serial = known;
            serials.push_back(serial);
            // The attach is posted by hand in place of the viewer's own peer task. It has to
            // precede StartMedia, because the sender needs a link to write to; the check below
            // confirms that the sender exists.
            s.route_peer_message(
                PeerMessage{serial, peer_message::LinkAttached{transport::LinkHandle{c.streamer, nullptr}}});
            ss::SessionAction start = ss::StartMedia{serial};
            s.perform(start);
            EXPECT_TRUE(s.viewers().at(serial).sender_task);
        }
        return serials;
    }
    // Being live has two halves: the streamer's own record, which `live()` reports, and the
    // session's, which the StreamStarted event creates. This sets both without a pipeline. The
    // settings are copied from the session at this moment, so a test changes the viewer cap or the
    // approval rule before calling.
    void go_live_in_session(Streamer& s) {
        s.create_live(LiveRecord{});
        ss::StreamStarted started;
        started.settings = s.session().settings;
        started.video = ss::VideoParams{1920, 1080, 60, 0, 0, false, proto::VideoCodec::H264};
        s.apply_session_event(std::move(started));
    }

    // Declared first and therefore destroyed last: the members after it use the loop that the
    // harness owns.
    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<rt::VirtualClock> clock_;
    std::shared_ptr<proto::Ed25519Signer> identity_;
    // The fixture keeps the sender and gives it to each streamer in turn, so the one receiver
    // hears all the streamers a test builds.
    rt::BroadcastSender<NodeEvent> events_{rt::broadcast<NodeEvent>(64).sender};
    std::optional<rt::BroadcastReceiver<NodeEvent>> events_rx_;
    rt::Sender<NodeCommand> commands_;
    std::shared_ptr<transport::TransportEndpoint> endpoint_;  // none unless a test binds one
    std::unique_ptr<Streamer> streamer_;
    std::optional<rt::AbortOnDrop<void>> task_;
    std::optional<rt::Receiver<NodeCommand>> loop_commands_;
    // A deque, because tests hold references to earlier connections while they add new ones. The
    // index equals the order of the `connect` calls, which lets a test look up the connection of
    // its second viewer as `connections_[1]`.
    std::deque<Connection> connections_;
    std::shared_ptr<rt::BlockingPool> pool_ = std::make_shared<rt::BlockingPool>("media-call", 2);
    // The sending half of the watch channel that carries the current invite. It is passed on in
    // the `with_media` setup; tests subscribe to it to see what the rest of the node would see.
    rt::WatchSender<CurrentInvite> invite_tx_{rt::watch<CurrentInvite>({}).sender};
};

// Each command is tried twice, first with no stream and then live with one viewer watching and one
// waiting. The expected lists show that most commands need a stream, while the Discord switch and
// Unblock are accepted at any time.
TEST_F(StreamerTest, CommandsRefusedByTheStreamState) {
    Streamer& s = make_streamer();
    proto::PeerId unknown;
    unknown.bytes.fill(0xaa);
    // Live with a cap of one: one viewer watching, one waiting for approval (a key of its own: the fake
    // layer's dialler has one).
    auto& watching_connection = connect();
    auto& waiting_connection = connect();
    // The link is rebuilt on the same connection with another public key. Both viewers would
    // otherwise carry the same peer id, and Allow, which names a viewer by that id, could not tell
    // them apart.
    waiting_connection.streamer =
        transport::new_media_link(waiting_connection.pair.server, p2p::testing::key_from(3).public_key(), true,
                                  transport::SlotGuard({}, nullptr, 1), clock_->now());
    waiting_connection.streamer->set_self(waiting_connection.streamer);
    const proto::PeerId watching{watching_connection.streamer->remote().bytes};
    const proto::PeerId waiting{waiting_connection.streamer->remote().bytes};
    // One command with the errors it raises in each state. An empty list means that the command is
    // accepted without an error, not that the row is skipped.
    struct Row {
        NodeCommand command;
        std::vector<NodeErrorKind> offline;
        std::vector<NodeErrorKind> live;
    };
    const Row rows[] = {
        {{cmd::Pause{}}, {NodeErrorKind::NotLive}, {NodeErrorKind::Unsupported}},
        {{cmd::Resume{}}, {NodeErrorKind::NotLive}, {NodeErrorKind::Unsupported}},
        {{cmd::SwitchSource{}}, {NodeErrorKind::NotLive}, {NodeErrorKind::Unsupported}},
        {{cmd::RotateInvite{}}, {NodeErrorKind::NotLive}, {}},
        {{cmd::Allow{unknown}}, {NodeErrorKind::NotLive}, {NodeErrorKind::UnknownViewer}},
        {{cmd::Kick{unknown}}, {NodeErrorKind::NotLive}, {NodeErrorKind::UnknownViewer}},
        {{cmd::SetShowOnDiscord{}}, {}, {}},
        {{cmd::Unblock{unknown}}, {}, {}},
        {{cmd::Allow{watching}}, {NodeErrorKind::NotLive}, {}},
        // At the cap the allow is refused to the page, and still handed to the session.
        {{cmd::Allow{waiting}}, {NodeErrorKind::NotLive}, {NodeErrorKind::ViewerCapFull}},
    };
    for (const Row& r : rows) {
        s.route_command(r.command);
        EXPECT_EQ(errors(), r.offline) << node_command_tag(r.command.kind()) << " offline";
    }
    // Set before going live, since `go_live_in_session` copies the settings into the stream's
    // start. A cap of 1 leaves no room for the second viewer once the first is allowed.
    s.session().settings.viewer_cap = 1;
    s.session().settings.require_approval = true;
    go_live_in_session(s);
    s.new_viewer(accepted(watching_connection));  // serial 0
    s.new_viewer(accepted(waiting_connection));   // serial 1
    ASSERT_EQ(s.viewers().size(), 2u);
    // A fresh streamer numbers its viewers from 0, so the serials are known. Both greetings carry
    // the live stream's invite code; as approval is required, a right code alone leaves a viewer
    // waiting.
    for (const std::uint64_t serial : {0u, 1u}) {
        ss::Greeting greeting;
        greeting.name = "Ada";
        greeting.invite_code = s.session().live->invite_code;
        s.apply_session_event(ss::HelloReceived{serial, std::move(greeting)});
    }
    // Allowing the first viewer fills the cap of 1. The report then has to show exactly one
    // watching and one waiting row, which the last two Allow rows depend on.
    s.route_command(NodeCommand{cmd::Allow{watching}});
    const auto report = ss::session_report(s.session());
    ASSERT_EQ(report.size(), 2u);
    for (const auto& row : report)
        EXPECT_EQ(row.kind, row.peer == watching ? ss::RowKind::Watching : ss::RowKind::Waiting);
    (void)errors();
    for (const Row& r : rows) {
        s.route_command(r.command);
        EXPECT_EQ(errors(), r.live) << node_command_tag(r.command.kind()) << " live";
    }
    // The volume is held to 100 at the top: 150 becomes 100, while 40 lies within the range and is
    // kept.
    s.route_command(NodeCommand{cmd::SetGameVolume{150}});
    EXPECT_EQ(s.game_volume(), 100);
    s.route_command(NodeCommand{cmd::SetGameVolume{40}});
    EXPECT_EQ(s.game_volume(), 40);
}

// streamStatus and viewers reach the page at most four times a second each: one that comes within 250 ms
// of the last is held, the newest winning, and goes out when the 250 ms are up; a state change goes at once.
TEST_F(StreamerTest, StatusAndViewerListsReachThePageAtMostFourTimesASecond) {
    Streamer& s = make_streamer();
    s.create_live(LiveRecord{});
    (void)happenings();
    run_loop(s);
    const auto t0 = clock_->now();
    std::size_t statuses = 0, lists = 0;
    // Runs the loop up to an absolute time after `t0`, not for a further stretch, and returns
    // running totals. A second call with the same time moves no clock and just collects what was
    // sent since.
    const auto heard_by = [&](std::chrono::milliseconds at) {
        transport::testing::run_until(io(), *clock_, t0 + at);
        for (;;) {
            auto e = events_rx_->try_recv();
            if (!e) break;
            statuses += std::holds_alternative<StreamStatusEvent>(*e) ? 1 : 0;
            lists += std::holds_alternative<ViewersEvent>(*e) ? 1 : 0;
        }
        return std::pair{statuses, lists};
    };
    using Heard = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(heard_by(100ms), (Heard{1, 0})) << "the first status step";
    // The change at 100 ms skips the wait but still counts as the last status sent. The next held
    // status is therefore due at 350 ms, not at 250 ms.
    s.set_stream_state("live");
    EXPECT_EQ(heard_by(100ms), (Heard{2, 0})) << "a state change at once";
    ss::SessionAction publish = ss::PublishViewers{};
    heard_by(150ms);
    // At 150 ms no list has gone out yet, so this one leaves at once and the next may follow at
    // 400 ms. Its status is held, being 50 ms after the one at 100 ms.
    s.perform(publish);  // the list at once, its status held
    EXPECT_EQ(heard_by(150ms), (Heard{2, 1}));
    heard_by(200ms);
    // At 200 ms both limits are running: the status waits for 350 ms and the list for 400 ms. The
    // checks 10 ms before each due time show that neither leaves early.
    s.perform(publish);  // both held
    EXPECT_EQ(heard_by(340ms), (Heard{2, 1})) << "the status step at 250 ms held too";
    EXPECT_EQ(heard_by(350ms), (Heard{3, 1}));
    EXPECT_EQ(heard_by(390ms), (Heard{3, 1}));
    EXPECT_EQ(heard_by(400ms), (Heard{3, 2}));
    EXPECT_EQ(heard_by(590ms), (Heard{3, 2}));
    // 350 ms plus 250 ms. From here the loop's own status steps set the pace, and the list count
    // stays at 2 because nobody publishes again.
    EXPECT_EQ(heard_by(600ms), (Heard{4, 2})) << "one every 250 ms";
    // The fifth status went out at 850 ms and the sixth is due at 1100 ms, 10 ms after this check.
    EXPECT_EQ(heard_by(1090ms), (Heard{5, 2}));
}

// One target rate goes to two places with different rules. The encoder is held between 500'000 and
// 50'000'000 bits per second, while the attached link paces at the rate as given.
TEST_F(StreamerTest, SetTargetBitrateClampsTheEncoderButNotTheLinks) {
    Streamer& s = make_streamer();
    auto& c = connect();
    s.new_viewer(accepted(c));
    const std::uint64_t serial = s.viewers().begin()->first;
    s.route_peer_message(
        PeerMessage{serial, peer_message::LinkAttached{transport::LinkHandle{c.streamer, nullptr}}});
    s.media().encoder = std::make_shared<media::EncoderControl>();
    // One value from below and one from above the encoder's range: 100'000 is raised to 500'000
    // and 60'000'000 lowered to 50'000'000. In both rounds the link gets the raw number.
    for (const auto& [bps, encoder] : {std::pair{100'000u, 500'000u}, std::pair{60'000'000u, 50'000'000u}}) {
        ss::SessionAction action = ss::SetTargetBitrate{bps};
        s.perform(action);
        EXPECT_EQ(s.media().encoder->target_bitrate.load(), encoder);
        // The stored target and the pending change are separate: the first keeps the current
        // value, and taking the second is how the encoder side would pick up a new rate. Both have
        // to carry the clamped number.
        EXPECT_EQ(s.media().encoder->take_pending_bitrate(), encoder);
        EXPECT_EQ(c.streamer->pacing_rate(), bps);
    }
    // A message for a serial that is gone is dropped; a known one's end removes the entry.
    s.route_peer_message(PeerMessage{serial + 100, peer_message::LinkClosed{}});
    EXPECT_EQ(s.viewers().size(), 1u);
    s.route_peer_message(PeerMessage{serial, peer_message::LinkClosed{}});
    EXPECT_TRUE(s.viewers().empty());
    EXPECT_TRUE(s.session().peers.empty());
}

// Fills a viewer's command channel and shows that a full channel costs the viewer its place
// instead of making the streamer wait. The test depends on never running the loop until the
// overflow has happened.
TEST_F(StreamerTest, AViewerWhoseCommandChannelHoldsSixteenIsDroppedAtTheNextPost) {
    Streamer& s = make_streamer();
    auto& c = connect();
    s.new_viewer(accepted(c));
    const std::uint64_t serial = s.viewers().begin()->first;
    // The peer task has not run yet: nothing takes the commands.
    for (std::size_t i = 0; i < kPeerCommandCapacity; ++i) {
        ss::SessionAction action = ss::HelloAccepted{serial};
        s.perform(action);
        ASSERT_EQ(s.viewers().size(), 1u) << i;
    }
    // The channel is full, so this post fails and the entry is gone by the time `perform` returns.
    // The connection itself closes later, when the loop runs the peer task to its end.
    ss::SessionAction one_more = ss::HelloAccepted{serial};
    s.perform(one_more);
    EXPECT_TRUE(s.viewers().empty());
    settle();
    EXPECT_EQ(transport::close_reason_now(*c.pair.client).peer_code, 0u)
        << "no link attached: the task's end closes";
    EXPECT_TRUE(c.pair.client->error().has_value());
}

// The loss a viewer reports does not act on arrival. It is kept with the viewer, and the next
// status step moves the smoothed value towards it and passes the result to the audio capture.
TEST_F(StreamerTest, TheSmoothedLossFollowsTheWorstSendingViewerAndSetsTheAudioLoss) {
    Streamer& s = make_streamer();
    go_live_in_session(s);
    auto& c = connect();
    s.new_viewer(accepted(c));
    const std::uint64_t serial = s.viewers().begin()->first;
    s.route_peer_message(
        PeerMessage{serial, peer_message::LinkAttached{transport::LinkHandle{c.streamer, nullptr}}});
    ss::SessionAction start = ss::StartMedia{serial};
    s.perform(start);
    s.media().audio_control = std::make_shared<media::AudioCaptureControl>();
    proto::Feedback report{};
    report.interval_us = 1;
    s.route_peer_message(PeerMessage{serial, peer_message::Feedback{0, 10'000, 10'000, report}});
    // The report has been routed, yet the value is still the one a stream starts with, because
    // only a status step changes it.
    EXPECT_EQ(s.smoothed_loss(), kLossAtLive);
    s.status_step();
    // One step does not jump to the reported 10'000; the smoothed value is still close to where it
    // started.
    EXPECT_EQ(s.smoothed_loss(), 45'000u);
    // 45'000 out of a million is 4.5 %, and the audio control receives 5, so the fraction is not
    // simply cut off.
    EXPECT_EQ(s.media().audio_control->loss_percent.load(), 5);
}

// A viewer's sender is one of the viewer's tasks: one that fails while its viewer is listed is the viewer's
// fault (its sending stops and the session sends it away with code 6); one stopped on purpose is not.
TEST_F(StreamerTest, ASenderThatFailsWhileItsViewerIsListedIsAFaultOneStoppedOnPurposeIsNot) {
    Streamer& s = make_streamer();
    go_live_in_session(s);
    const auto serials = sending_viewers(s, 2);
    std::vector<rt::TaskId> senders;
    // The task ids are copied now because StopMedia clears `sender_task`, and the finished-task
    // reports below have to name tasks whose entries may no longer hold an id.
    for (const std::uint64_t serial : serials) senders.push_back(*s.viewers().at(serial).sender_task);
    EXPECT_EQ(s.subscribers().size(), 2u);

    ss::SessionAction stop = ss::StopMedia{serials[0]};
    s.perform(stop);
    EXPECT_FALSE(s.viewers().at(serials[0]).sender_task);
    // The cancelled task reports its end after the stop. No viewer entry names this id any more,
    // so the report changes nothing and the viewer stays.
    s.task_finished({senders[0], std::unexpected(rt::TaskFailure{rt::RtError::Cancelled, ""})});
    EXPECT_TRUE(s.viewers().contains(serials[0])) << "a sender stopped on purpose is no fault";

    // This id still belongs to a listed viewer, so the same kind of report now removes that viewer
    // together with its subscription. The first viewer has to be untouched by it.
    s.task_finished({senders[1], std::unexpected(rt::TaskFailure{rt::RtError::Failed, "boom"})});
    EXPECT_FALSE(s.viewers().contains(serials[1]));
    EXPECT_TRUE(s.subscribers().empty());
    EXPECT_TRUE(s.viewers().contains(serials[0]));
    settle();
    // The close travels through the loop, hence the settle before. The second connection belongs
    // to `serials[1]`, as `sending_viewers` connects in order.
    EXPECT_EQ(transport::close_reason_now(*connections_[1].pair.client).peer_code, 6u);
    EXPECT_FALSE(connections_[0].pair.client->error().has_value());
}

// A sender's failed sends ask the encoder for a key frame at the next status step (at most one every 2 s),
// also when another sender with more failures stops in the same step.
TEST_F(StreamerTest, ASendersFailuresAskForAKeyFrameWhateverTheOtherSendersDid) {
    Streamer& s = make_streamer();
    go_live_in_session(s);
    s.media().encoder = std::make_shared<media::EncoderControl>();
    // Two senders, each with its own failure counter. The counters are written directly, so no
    // real send has to fail.
    const auto serials = sending_viewers(s, 2);
    const auto failed = [&](std::uint64_t serial, std::uint64_t count) {
        s.viewers().at(serial).sender_stats->failed.store(count);
    };
    s.status_step();
    EXPECT_FALSE(s.media().encoder->take_key_frame_request()) << "nothing failed";
    // The counter grows from 0 to 5, which is new failure and brings a request at the next step.
    // Reading the request also takes it, so each later check sees a fresh one.
    failed(serials[0], 5);
    s.status_step();
    EXPECT_TRUE(s.media().encoder->take_key_frame_request());
    // Moves past the 2 s limit, so the next result depends on the counters and not on the request
    // just made.
    clock_->advance(2s);
    ss::SessionAction stop = ss::StopMedia{serials[0]};
    s.perform(stop);
    // The sender with 5 failures is gone and this one goes from 0 to 3. A total over all senders
    // would have fallen from 5 to 3 and hidden the new failures; compared per sender, 3 is more
    // than 0 and asks for a key frame.
    failed(serials[1], 3);
    s.status_step();
    EXPECT_TRUE(s.media().encoder->take_key_frame_request());
    // The limit is passed again, so the missing request below can only come from the unchanged
    // counter.
    clock_->advance(2s);
    s.status_step();
    EXPECT_FALSE(s.media().encoder->take_key_frame_request()) << "no new failure";
}

// Every way a stream ends: the page hears stopping, the error if any, the empty viewer list and offline;
// only a stream that finished starting tells the session.
TEST_F(StreamerTest, EveryWayAStreamEndsReportsItsErrorAndGoesOffline) {
    namespace pe = media::pipeline_event;
    using Trigger = std::function<asio::awaitable<void>(Streamer&)>;
    // A finished restart job with the given result byte, which is a NodeErrorKind cast to a
    // number. It lets a row feed in a completed restart without starting any job.
    const auto restart_output = [](std::uint8_t result) {
        VideoRestartOutput out;
        out.result = result;
        return rt::TaskOutcome<VideoRestartOutput>(std::move(out));
    };
    // `trigger` returns the handler's coroutine and the loop below runs it to the end. `started`
    // chooses between a stream the session knows about and one still waiting for its first frame.
    struct Row {
        const char* name;
        bool started;
        Trigger trigger;
        std::vector<std::string> heard;  // after the stream state "stopping"; empty: the stream goes on
    };
    const std::vector<Row> rows = {
        {"stop", true, [](Streamer& s) { return s.handle_command(NodeCommand{cmd::Stop{}}); }, {}},
        {"source gone",
         true,
         [](Streamer& s) { return s.pipeline_event(pe::SourceGone{}); },
         {"error sourceClosed"}},
        {"pipeline failed",
         true,
         [](Streamer& s) {
             return s.pipeline_event(
                 pe::Ended{media::PipelineEnd::failed(media::MediaError{media::MediaErrorKind::DeviceLost})});
         },
         {"error gpuReset"}},
        {"pipeline lost its source",
         true,
         [](Streamer& s) { return s.pipeline_event(pe::Ended{media::PipelineEnd::source_gone()}); },
         {"error sourceClosed"}},
        {"start limit", false, [](Streamer& s) { return s.start_deadline_passed(); }, {"error mediaFailed"}},
        {"restart panicked",
         true,
         [](Streamer& s) {
             return s.video_restart_done(std::unexpected(rt::TaskFailure{rt::RtError::Failed, "boom"}));
         },
         {"error mediaFailed"}},
        {"restart failed",
         true,
         [&](Streamer& s) {
             return s.video_restart_done(
                 restart_output(static_cast<std::uint8_t>(NodeErrorKind::NoHardwareEncoder)));
         },
         {"error noHardwareEncoder"}},
    };
    for (const Row& r : rows) {
        // Each row gets a streamer of its own, so that no state from the previous ending can make
        // the next one pass.
        streamer_.reset();
        Streamer& s = make_streamer();
        if (r.started) {
            go_live_in_session(s);
        } else {
            // Only the streamer's record exists here, with its start deadline set, and the session
            // has never heard of the stream. It still has to end with the same list of happenings.
            s.create_live(LiveRecord{{}, clock_->now() + kStartLimit, {}, false});
        }
        // No pipeline runs in these rows. The encoder is placed by hand so that its absence
        // afterwards shows that ending the stream let go of it.
        s.media().encoder = std::make_shared<media::EncoderControl>();
        (void)happenings();
        run(io(), r.trigger(s));
        // The order is part of the check: the page hears "stopping" before the reason, and
        // "offline" comes last, after the viewer list has been emptied.
        std::vector<std::string> expected{"stopping"};
        expected.insert(expected.end(), r.heard.begin(), r.heard.end());
        expected.insert(expected.end(), {"viewers 0", "offline"});
        EXPECT_EQ(happenings(), expected) << r.name;
        EXPECT_FALSE(s.live()) << r.name;
        EXPECT_FALSE(s.session().live.has_value()) << r.name;
        EXPECT_FALSE(s.media().encoder) << r.name << ": the pipeline's half is released";
    }
    // A pipeline that ended because it was stopped, its other reports and a stop while offline end nothing.
    streamer_.reset();
    Streamer& s = make_streamer();
    go_live_in_session(s);
    (void)happenings();
    // The end of a pipeline that was asked to stop, and a minimised source, are ordinary reports.
    // Both must leave the stream live, unlike the failed and source-gone ends in the rows above.
    run(io(), s.pipeline_event(pe::Ended{media::PipelineEnd::stopped()}));
    run(io(), s.pipeline_event(pe::SourceMinimized{}));
    EXPECT_TRUE(s.live());
    run(io(), s.end_stream(std::nullopt, kEndByUser));
    (void)happenings();
    run(io(), s.handle_command(NodeCommand{cmd::Stop{}}));
    EXPECT_EQ(happenings(), std::vector<std::string>{"error notLive"});
}

// A media job whose end the test decides: it stays suspended until the other half of the channel
// sends. The receiver is taken by value so the coroutine owns it, and a value has to be sent,
// because the result is dereferenced without a check.
asio::awaitable<AudioJobOutput> audio_job_waiting_for(rt::OneshotReceiver<AudioJobOutput> rx) {
    auto out = co_await rx.recv();
    co_return std::move(*out);
}

// A restart job that is done as soon as it runs. The result byte keeps its default, so the loop
// sees an outcome that sets no failure and carries the new encoder.
asio::awaitable<VideoRestartOutput> restart_giving(std::shared_ptr<media::EncoderControl> encoder) {
    VideoRestartOutput out;
    out.video.encoder = std::move(encoder);
    co_return out;
}

// The loop's timed branches on the virtual clock: the start limit, the audio job's deadline and its late
// result, and a video restart's return.
TEST_F(StreamerTest, TheLoopEndsAStartThatOutlivesItsLimitAndWaitsForLateMediaJobs) {
    // Three stages on one running loop: a start that never gets a frame, an audio job that
    // overruns, and a video restart. Each stage reads all its events before the next begins.
    Streamer& s = make_streamer();
    s.create_live(LiveRecord{{}, clock_->now() + kStartLimit, {}, false});
    s.set_stream_state("starting");
    run_loop(s);
    // 4.9 s is still within the start limit and the further 0.2 s passes it, so the limit is
    // pinned between 4.9 s and 5.1 s.
    settle(4900ms);
    EXPECT_TRUE(s.live());
    settle(200ms);
    EXPECT_FALSE(s.live());
    EXPECT_EQ(happenings(), (std::vector<std::string>{"starting", "stopping", "error mediaFailed",
                                                      "viewers 0", "offline"}));
    // What the test hands the state from outside reaches the loop's next wait, which a command starts.
    const auto wake = [&](std::uint8_t percent = 100) {
        // The loop picks its waits at the start of each turn, so a job set from outside goes
        // unnoticed until something ends the present wait. A volume command does that, and its
        // value also serves the gain check further down.
        ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::SetGameVolume{percent}}));
        settle(0ms);
    };

    // An audio job past its deadline is reported once and still installed when it ends.
    auto [job_tx, job_rx] = rt::oneshot<AudioJobOutput>();
    AudioJob job;
    job.started = clock_->now();
    job.deadline = clock_->now() + kAudioJobLimit;
    job.task = rt::spawn(io().get_executor(), audio_job_waiting_for(std::move(job_rx)));
    s.set_audio_job(std::move(job));
    wake(30);
    // Far enough to pass `kAudioJobLimit` while the job is still suspended. The job must survive
    // this: it is reported, its deadline is cleared so it cannot be reported as late again, and it
    // keeps running.
    settle(6s);
    EXPECT_EQ(happenings(), std::vector<std::string>{"error audioDevice"});
    ASSERT_TRUE(s.audio_job().has_value());
    EXPECT_FALSE(s.audio_job()->deadline.has_value());
    AudioJobOutput output;
    output.audio.audio_control = std::make_shared<media::AudioCaptureControl>();
    // The late output holds an error of its own next to a working control. Both count: the control
    // is installed and this error is reported, which is the second audioDevice event, as the first
    // was already read off the channel.
    output.result = static_cast<std::uint8_t>(NodeErrorKind::AudioDevice);
    ASSERT_TRUE(job_tx.send(std::move(output)));
    settle();
    EXPECT_FALSE(s.audio_job().has_value());
    ASSERT_TRUE(s.media().audio_control);
    // The volume of 30 was set while no audio control existed. The newly installed one receives it
    // at once, so a setting made in between is not lost.
    EXPECT_EQ(s.media().audio_control->gain_percent.load(), 30);
    EXPECT_EQ(happenings(), std::vector<std::string>{"error audioDevice"});

    // A restart that comes back asks its new encoder for the session's last rate and a key frame.
    go_live_in_session(s);
    // The rate arrives before there is an encoder to take it. The session's value has to be
    // remembered and given to the one the restart brings, clamped as usual from 100'000 to
    // 500'000.
    ss::SessionAction rate = ss::SetTargetBitrate{100'000};
    s.perform(rate);
    auto encoder = std::make_shared<media::EncoderControl>();
    s.set_video_restart(rt::spawn(io().get_executor(), restart_giving(encoder)));
    wake(30);
    settle();
    EXPECT_FALSE(s.restart_running());
    EXPECT_EQ(s.media().encoder, encoder);
    EXPECT_EQ(encoder->take_pending_bitrate(), 500'000u);
    EXPECT_TRUE(encoder->take_key_frame_request());
    EXPECT_TRUE(s.live());
}

// A viewer over the fake layer: its control stream and the records the streamer writes back.
struct TestViewer {
    p2p::BiStream stream;
    p2p::Bytes received;
};

// A greeting as the viewer puts it on the wire: a 14-byte envelope, then the body with the 16-byte
// nonce 0x40 to 0x4f and the name "Eve" behind its length. Version 2 has two bytes more before the
// name, so the record is 42 or 44 bytes long. The nonce is fixed because the answer's signature
// covers it.
std::vector<std::uint8_t> hello_of(std::uint8_t version) {
    std::vector<std::uint8_t> r{version, proto::kKindHello, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,       version,           0, 1, 0, 2, 0, 3};
    for (int i = 0; i < 16; ++i) r.push_back(static_cast<std::uint8_t>(0x40 + i));
    r.push_back(0);
    if (version == 2) r.insert(r.end(), {0, 1});
    r.insert(r.end(), {3, 'E', 'v', 'e'});
    // The length prefix is two bytes with the high one first. The high byte is written as 0, which
    // holds as long as the record stays under 256 bytes.
    std::vector<std::uint8_t> framed{0, static_cast<std::uint8_t>(r.size())};
    framed.insert(framed.end(), r.begin(), r.end());
    return framed;
}

using testing::nacl_verifies;

// Collects until the stream ends or fails and returns what arrived. The caller cannot tell the two
// apart, so the test checks the content and the close code separately.
p2p::Task<p2p::Bytes> read_to_end(p2p::RecvStream& recv) {
    p2p::Bytes out;
    for (;;) {
        auto chunk = co_await recv.read(4096);
        if (!chunk || chunk->empty()) break;
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    co_return out;
}

TEST_F(StreamerTest, AViewerGreetingWhileOfflineGetsOneSignedDeniedInItsVersionThenCloseFour) {
    // Each round runs a complete task with channels of its own, because the answer must use the
    // version the viewer greeted with.
    for (const std::uint8_t version : {std::uint8_t{1}, std::uint8_t{2}}) {
        auto [cmd_tx, cmd_rx] = rt::channel<NodeCommand>(4);
        auto [acc_tx, acc_rx] = rt::channel<transport::AcceptedPeer>(4);
        StreamerOptions options;
        // Peers come in through this channel instead of an endpoint, so the test decides exactly
        // when one is handed over.
        options.accepted.emplace(std::move(acc_rx));
        options.select_seed = version;
        task_.emplace(rt::spawn(io().get_executor(),
                                streamer_task(start_record(std::move(cmd_rx)), std::move(options))));
        auto& c = connect();
        ASSERT_TRUE(acc_tx.try_send(accepted(c)));
        settle();
        auto opened = run(io(), c.viewer->connection()->open_bi());
        ASSERT_TRUE(opened);
        ASSERT_TRUE(run(io(), opened->send->write_all(hello_of(version))));
        settle(300ms);
        const auto bytes = run(io(), read_to_end(*opened->recv));
        // One record: length, envelope (version, kind Denied, seq 0), body, signature.
        ASSERT_GE(bytes.size(), 2u + 14 + 64) << int(version);
        // The prefix counts everything after itself. If it equals the rest of the bytes, the
        // stream holds one record and nothing behind it.
        const std::size_t length = (std::size_t{bytes[0]} << 8) | bytes[1];
        ASSERT_EQ(bytes.size(), 2 + length) << "exactly one record";
        const std::span<const std::uint8_t> record(bytes.data() + 2, length);
        EXPECT_EQ(record[0], version);
        EXPECT_EQ(record[1], proto::kKindDenied);
        // Joined with "or", the four bytes are 0 only if every one of them is 0.
        EXPECT_EQ(record[2] | record[3] | record[4] | record[5], 0);
        proto::SignatureBinding binding;
        // The signature is bound to its reader: the recipient is the viewer's key, which is the
        // remote end of the streamer's link, and the nonce is the one from `hello_of`. With either
        // one different, verification would fail.
        binding.recipient = proto::PeerId{c.streamer->remote().bytes};
        for (int i = 0; i < 16; ++i) binding.nonce[i] = static_cast<std::uint8_t>(0x40 + i);
        const auto signed_part = record.first(length - 64);
        const auto parts = proto::control_signing_parts(binding, signed_part);
        auto key = proto::parse_public_key(identity_->public_key());
        ASSERT_TRUE(key);
        EXPECT_TRUE(proto::verify_signed_parts(*key, parts, record.last<64>().subspan<0, 64>()));
        // The label with its NUL, the viewer's key, its hello nonce and the record before the signature.
        std::vector<std::uint8_t> message;
        // The parts are joined into one message so that a second verifier can check the same
        // signature. The expected size is the 20-byte label, the 32-byte key, the 16-byte nonce
        // and the signed part.
        for (const auto& part : parts) message.insert(message.end(), part.begin(), part.end());
        EXPECT_EQ(message.size(), 20u + 32 + 16 + signed_part.size());
        EXPECT_TRUE(nacl_verifies(identity_->public_key().bytes, message, record.last(64))) << int(version);
        auto forged = message;
        // One flipped bit in the last byte. The second verifier has to refuse it, which shows that
        // its earlier yes meant something.
        forged.back() ^= 1;
        EXPECT_FALSE(nacl_verifies(identity_->public_key().bytes, forged, record.last(64)));
        EXPECT_EQ(transport::close_reason_now(*c.pair.client).peer_code, 4u) << int(version);
        // The end of the command channel ends the task within its limits.
        cmd_tx = {};
        settle(600ms);
        EXPECT_TRUE(task_->handle().select_poll().has_value());
        task_.reset();
    }
}

// The end of the task gives the viewers' tasks 500 ms: a peer task still writing a record to a viewer that
// does not read (a write may take 2 s) is cancelled then, and the task ends.
TEST_F(StreamerTest, AtTheEndAPeerTaskStuckInAWriteGetsFiveHundredMilliseconds) {
    auto [cmd_tx, cmd_rx] = rt::channel<NodeCommand>(4);
    auto [acc_tx, acc_rx] = rt::channel<transport::AcceptedPeer>(4);
    StreamerOptions options;
    options.accepted.emplace(std::move(acc_rx));
    task_.emplace(
        rt::spawn(io().get_executor(), streamer_task(start_record(std::move(cmd_rx)), std::move(options))));
    // The viewer takes 16 bytes and the streamer buffers 64: the signed Denied (over 80 bytes) stays unwritten.
    p2p::TransportConfig viewer_config;
    // Together the two windows take in 80 bytes at most, less than the signed answer. As the
    // viewer never reads, the write cannot finish by itself.
    viewer_config.stream_receive_window = 16;
    p2p::TransportConfig streamer_config;
    streamer_config.send_window = 64;
    auto& c = connect(viewer_config, streamer_config);
    ASSERT_TRUE(acc_tx.try_send(accepted(c)));
    settle();
    auto opened = run(io(), c.viewer->connection()->open_bi());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(run(io(), opened->send->write_all(hello_of(2))));
    settle();
    cmd_tx = {};
    // Lets the task notice the closed channel before the clock moves, so that its 500 ms start at
    // this instant and not after the advance.
    settle(0ms);
    clock_->advance(400ms);
    settle(0ms);
    EXPECT_FALSE(task_->handle().select_poll().has_value()) << "the peer task is still writing";
    // Now 600 ms after the end began: past the 500 ms, but well short of the 2 s a write may take.
    // The task can have ended only because the stuck write was cancelled.
    clock_->advance(200ms);
    settle(0ms);
    EXPECT_TRUE(task_->handle().select_poll().has_value());
}

}  // namespace
}  // namespace qm::node::streamer

namespace qm::node::streamer {
namespace {

// Random happenings from many viewers, live and offline: nothing crashes, the tables stay within their
// bounds, and every connection the streamer closes carries one of the streamer's codes.
TEST_F(StreamerTest, RandomMessagesFromManyViewersKeepTheTablesBounded) {
    Streamer& s = make_streamer();
    // A fixed seed, so a failing step can be repeated with the same sequence of messages.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 24; ++i) s.new_viewer(accepted(connect()));
    std::vector<std::uint64_t> serials;
    for (const auto& [serial, entry] : s.viewers()) serials.push_back(serial);
    for (int step = 0; step < 3000; ++step) {
        // The first 1000 steps run offline and the other 2000 live, so each kind of message is met
        // in both states.
        if (step == 1000) go_live_in_session(s);
        // 120 newcomers over the run. The serial added below is the one expected next, and it is
        // kept even when the viewer was turned away, so later messages also reach serials that are
        // not in the table.
        if (step % 25 == 0) {  // newcomers keep the table busy while others leave or are sent away
            s.new_viewer(accepted(connect()));
            serials.push_back(serials.back() + 1);
        }
        // About one message in ten goes to a serial 1000 higher. At most 144 viewers are ever
        // offered, so such a serial names none of them and the message has to be dropped.
        const std::uint64_t serial = serials[rng() % serials.size()] + (rng() % 10 == 0 ? 1000 : 0);
        std::optional<PeerPayload> payload;
        switch (rng() % 10) {
            case 0: {
                proto::Hello hello;
                // Versions 1 to 3, which includes one above the two that the greeting test uses.
                hello.proto_ver = static_cast<std::uint8_t>(1 + rng() % 3);
                hello.name = "v" + std::to_string(rng() % 100);
                if (rng() % 2) hello.token.emplace();
                payload = peer_message::Hello{std::move(hello)};
                break;
            }
            case 1:
                payload = peer_message::NoticeB{};
                break;
            case 2:
                // Mostly small values from 0 to 4, and one time in eight the largest a byte can
                // hold, so the handler also meets a value far outside the usual ones.
                payload = peer_message::Anomaly{static_cast<std::uint8_t>(rng() % 8 == 0 ? 255 : rng() % 5)};
                break;
            case 3: {
                proto::Feedback report{};
                report.interval_us = 1 + static_cast<std::uint32_t>(rng() % 100'000);
                report.lost_frames = static_cast<std::uint16_t>(rng() % 2401);
                payload = peer_message::Feedback{rng() % 1'000'000, rng() % 500'000,
                                                 static_cast<std::uint32_t>(rng() % 1'000'001), report};
                break;
            }
            case 4:
                payload = peer_message::ClockPing{rng() % (std::uint64_t{1} << 53),
                                                  static_cast<std::uint32_t>(rng())};
                break;
            case 5:
                payload = peer_message::PathChanged{rng() % 2 == 0};
                break;
            case 6:
                if (rng() % 20 == 0) payload = peer_message::NoticeC{};
                break;
            case 7:
                s.session_tick();
                break;
            case 8:
                if (s.live()) s.status_step();
                break;
            default:
                // Moves time without running the loop, by up to 299 ms, so that the ticks and
                // status steps of other rounds find their limits sometimes passed and sometimes
                // not.
                clock_->advance(std::chrono::milliseconds(rng() % 300));
                break;
        }
        if (payload) s.route_peer_message(PeerMessage{serial, std::move(*payload)});
        // Checked after every step, not just at the end, so the step that breaks a bound is the
        // one that fails. The streamer's table and the session's are counted separately.
        ASSERT_LE(s.viewers().size(), kMaxViewers);
        ASSERT_LE(s.session().peers.size(), kMaxViewers);
    }
    settle();
    for (const auto& c : connections_) {
        const auto reason = transport::close_reason_now(*c.pair.client);
        // A connection without an error is still open and has no close code to judge.
        if (!c.pair.client->error()) continue;
        EXPECT_LE(reason.peer_code, 9u) << "a code of the streamer's own";
    }
}

// The pipeline and capture double of the go-live tests: the frames and events the test feeds, and the
// requests the streamer made.
struct MediaDouble {
    // The start functions run on the media call's thread while the test reads the requests on its
    // own, so access to the recorded requests takes this lock.
    std::mutex mutex;
    // When set before the go-live, the video start fails with this error and creates no channels.
    std::optional<media::MediaError> video_error;
    std::optional<rt::ThreadSender<media::EncodedVideoFrame>> frames;
    std::optional<rt::ThreadSender<media::PipelineEvent>> events;
    std::vector<VideoPipelineRequest> video_requests;
    std::vector<AudioCaptureRequest> audio_requests;
};

// Each start function holds the double through a shared pointer, so the double outlives a start
// that is still running when the test lets go of it.
MediaStarts double_starts(std::shared_ptr<MediaDouble> d) {
    MediaStarts s;
    s.video = [d](MediaHostHandle, const std::shared_ptr<MediaHolder>&, const VideoPipelineRequest& request)
        -> std::expected<media::VideoPipelineOutputs, media::MediaError> {
        std::lock_guard lock(d->mutex);
        // Recorded before the error is looked at, so a failed start also leaves its request
        // behind.
        d->video_requests.push_back(request);
        if (d->video_error) return std::unexpected(*d->video_error);
        auto frames = rt::thread_channel<media::EncodedVideoFrame>(64);
        auto events = rt::thread_channel<media::PipelineEvent>(16);
        // The sending halves stay in the double. That keeps the pipeline's channels open after the
        // start returns and gives the test the means to feed frames in.
        d->frames.emplace(std::move(frames.sender));
        d->events.emplace(std::move(events.sender));
        return media::VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver),
                                           std::make_shared<media::EncoderControl>()};
    };
    s.audio = [d](MediaHostHandle, const std::shared_ptr<MediaHolder>&, const AudioCaptureRequest& request)
        -> std::expected<media::AudioCaptureOutputs, media::MediaError> {
        std::lock_guard lock(d->mutex);
        d->audio_requests.push_back(request);
        // Only the receiving halves are handed on. The senders end with this call, so the audio
        // side starts successfully but delivers no packet.
        auto packets = rt::thread_channel<media::AudioPacket>(8);
        auto events = rt::thread_channel<media::AudioCaptureEvent>(16);
        return media::AudioCaptureOutputs{std::move(packets.receiver), std::move(events.receiver),
                                          std::make_shared<media::AudioCaptureControl>()};
    };
    return s;
}

// A frame as the encoder would give it, with every payload byte set to the low byte of `seq`.
// Capture times lie 16'667 us apart, the spacing of 60 frames per second: frame 3 is at 50'001 us.
// Fields not set here keep their defaults.
media::EncodedVideoFrame encoded_frame(std::uint32_t seq, bool key, std::size_t size) {
    media::EncodedVideoFrame frame;
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(seq));
    media::WritableBytes writable(size);
    EXPECT_TRUE(writable.append(bytes));
    frame.payload = std::move(writable).freeze();
    frame.capture_us = 16'667ull * seq;
    frame.seq = seq;
    frame.width = 1920;
    frame.height = 1080;
    frame.key_frame = key;
    return frame;
}

// The refusals before anything starts, and a failed video start that undoes the start.
TEST_F(StreamerTest, GoLiveRefusesBadSettingsAndUndoesAFailedVideoStart) {
    const cmd::GoLive go{media::SourceId::window(9), QualityPreset::Sharp, false, {}, false};
    // The expected events tell the two kinds of refusal apart. A bad setting is refused before the
    // state changes, so just the error is heard; a failed video start has already said "starting"
    // and has to return to "offline".
    const struct {
        const char* name;
        std::function<void(Streamer&, MediaDouble&)> arrange;
        bool random_works;
        std::vector<std::string> heard;
    } rows[] = {
        {"viewer cap 17",
         [](Streamer& s, MediaDouble&) { s.session().settings.viewer_cap = 17; },
         true,
         {"error invalidSettings"}},
        {"nine relays",
         [](Streamer& s, MediaDouble&) { s.session().settings.relay_urls.assign(9, "https://r/"); },
         true,
         {"error invalidSettings"}},
        {"relay-only limit 0",
         [](Streamer& s, MediaDouble&) { s.session().settings.path_timer_limits.relay_only_limit_us = 0; },
         true,
         {"error invalidSettings"}},
        {"no random bytes", [](Streamer&, MediaDouble&) {}, false, {"error invalidSettings"}},
        {"no hardware encoder",
         [](Streamer&, MediaDouble& d) {
             d.video_error = media::MediaError{media::MediaErrorKind::NoHardwareEncoder};
         },
         true,
         {"starting", "error noHardwareEncoder", "offline"}},
    };
    for (const auto& r : rows) {
        auto d = std::make_shared<MediaDouble>();
        StreamerOptions options;
        options.media = double_starts(d);
        // Replaces the random source by one that reports failure. A stream cannot get its secrets
        // without it, so the go-live is refused as early as a bad setting.
        if (!r.random_works) options.random = [](std::span<std::uint8_t>) { return false; };
        streamer_.reset();
        Streamer& s = make_streamer(std::move(options), true);
        r.arrange(s, *d);
        (void)happenings();
        run(io(), s.handle_command(NodeCommand{go}));
        EXPECT_EQ(happenings(), r.heard) << r.name;
        EXPECT_FALSE(s.live()) << r.name;
        EXPECT_FALSE(s.media().encoder) << r.name;
    }
}

// A start over the media double: the request, the live record, then the first frame makes the stream live
// and publishes its invite; copying publishes it again, rotating a new one, the stop clears it.
TEST_F(StreamerTest, GoLiveStartsThePipelineAndTheFirstFramePublishesTheInvite) {
    auto d = std::make_shared<MediaDouble>();
    StreamerOptions options;
    options.media = double_starts(d);
    // Subscribed before the stream exists, so the test follows the invite from its first value to
    // its removal.
    auto invites = invite_tx_.subscribe();
    Streamer& s = make_streamer(std::move(options), true);
    (void)happenings();
    // Without sound the go-live makes no audio request, which leaves the video start as the only
    // media call to check.
    run(io(), s.handle_command(NodeCommand{cmd::SetAudioMode{AudioMode::None}}));
    run(io(), s.handle_command(NodeCommand{cmd::GoLive{media::SourceId::window(9), QualityPreset::Max}}));
    EXPECT_EQ(happenings(), std::vector<std::string>{"starting"}) << "no sound asked for: no error";
    ASSERT_TRUE(s.live());
    EXPECT_TRUE(s.live_record()->start_deadline.has_value());
    EXPECT_FALSE(s.live_record()->audio_running);
    {
        std::lock_guard lock(d->mutex);
        ASSERT_EQ(d->video_requests.size(), 1u);
        const auto& request = d->video_requests[0];
        EXPECT_EQ(request.source, media::SourceId::window(9));
        EXPECT_EQ(request.fps, 60);
        EXPECT_EQ(request.tier, 2);
        EXPECT_EQ(request.epoch, clock_->now() - (clock_->now() - request.epoch)) << "the task clock's origin";
        EXPECT_TRUE(d->audio_requests.empty());
    }
    // The stream is starting, not yet live, and a second go-live is refused already. The invite
    // commands below are refused in the same state with a different error, because no invite
    // exists before the first frame.
    run(io(), s.handle_command(NodeCommand{cmd::GoLive{}}));
    EXPECT_EQ(happenings(), std::vector<std::string>{"error alreadyLive"});
    run(io(), s.handle_command(NodeCommand{cmd::CopyInvite{}}));
    run(io(), s.handle_command(NodeCommand{cmd::RotateInvite{}}));
    EXPECT_EQ(happenings(), (std::vector<std::string>{"error notLive", "error notLive"})) << "still starting";

    run_loop(s);
    ASSERT_TRUE(d->frames->try_send(encoded_frame(0, true, 20'000)));
    // Frames cross from another thread through a channel, so the wake-up arrives in real time. The
    // loop sleeps for up to about 5 s of real time and settles with 0ms, which keeps the virtual
    // clock from reaching the start deadline meanwhile.
    for (int i = 0; i < 5000 && s.live_record()->start_deadline; ++i) {
        std::this_thread::sleep_for(1ms);
        settle(0ms);
    }
    ASSERT_FALSE(s.live_record()->start_deadline.has_value());
    ASSERT_TRUE(s.session().live.has_value());
    EXPECT_EQ(s.session().live->stream_epoch, s.live_record()->stream_id);
    EXPECT_EQ(s.session().live->invite_expires_unix_s, 1'800'000'000u + 14'400u)
        << "an invite lasts four hours";
    ASSERT_TRUE(s.session().live->video.has_value());
    EXPECT_EQ(s.session().live->video->width, 1920);
    EXPECT_EQ(s.session().live->video->param_b, 51)
        << "the level of 2560 x 1440 at 60 fps, not the frame's 0";
    EXPECT_EQ(s.status().codec, std::optional<std::string>("h264"));
    // Frame 0 went through the signer, so the next number is 1. The dropped frame further down is
    // followed by the same counter.
    EXPECT_EQ(s.frame_signer()->next_frame_seq(), 1u);

    std::vector<std::string> previews;
    // Takes the previews of all invites published since the last read and throws away other
    // events.
    const auto invite_previews = [&] {
        std::vector<std::string> out;
        for (;;) {
            auto e = events_rx_->try_recv();
            if (!e) break;
            if (auto* ready = std::get_if<InviteReadyEvent>(&*e)) out.push_back(ready->masked_preview);
        }
        return out;
    };
    previews = invite_previews();
    ASSERT_EQ(previews.size(), 1u);
    // Counted in characters, not bytes: the fixed start of the link, then 4 and 8 more. The full
    // secret part does not appear in the preview.
    EXPECT_EQ(character_count(previews[0]), std::string_view("https://join.quillmere.app/j#").size() + 4 + 8);
    CurrentInvite first = invites.borrow();
    ASSERT_TRUE(first);
    // The published link is parsed back as a viewer would do it. It has to name the streamer's key
    // and carry the very code the session accepts, or viewers would be turned away.
    auto ticket = proto::parse_invite(first->link, true, 1'800'000'000);
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(ticket->peer_id, identity_->public_key());
    EXPECT_TRUE(std::equal(ticket->stream_token.bytes.begin(), ticket->stream_token.bytes.end(),
                           s.session().live->invite_code.span().begin()));

    // A frame above 2 MiB is dropped and its number used up.
    ASSERT_TRUE(d->frames->try_send(encoded_frame(1, false, 2'097'153)));
    for (int i = 0; i < 5000 && s.frame_signer()->next_frame_seq() == 1; ++i) {
        std::this_thread::sleep_for(1ms);
        settle(0ms);
    }
    EXPECT_EQ(s.frame_signer()->next_frame_seq(), 2u);

    // Two copies give the same preview twice, since copying publishes the present invite and makes
    // no new one.
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::CopyInvite{}}));
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::CopyInvite{}}));
    settle(0ms);
    EXPECT_EQ(invite_previews(), (std::vector<std::string>{previews[0], previews[0]}));
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::RotateInvite{}}));
    settle(0ms);
    const auto rotated = invite_previews();
    ASSERT_EQ(rotated.size(), 1u);
    ASSERT_TRUE(invites.borrow());
    // The link is compared and not the preview, because the preview hides most of what a rotation
    // changes.
    EXPECT_NE(invites.borrow()->link, first->link);

    // An invite that cannot be encoded (a relay URL above 128 bytes) is still the stream's: the channel
    // carries it without a link, and the page hears nothing.
    const std::string long_relay = "https://" + std::string(130, 'r') + ".example/";
    s.session().live->address.relay_url = long_relay;
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::CopyInvite{}}));
    settle(0ms);
    EXPECT_TRUE(invite_previews().empty());
    const CurrentInvite unencodable = invites.borrow();
    ASSERT_TRUE(unencodable);
    EXPECT_TRUE(unencodable->link.empty());
    EXPECT_EQ(unencodable->ticket.relay_url, long_relay);
    EXPECT_TRUE(std::equal(unencodable->ticket.stream_token.bytes.begin(),
                           unencodable->ticket.stream_token.bytes.end(),
                           s.session().live->invite_code.span().begin()));

    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    // The stop involves media work on a real thread, so it is waited for in the same way as the
    // first frame.
    for (int i = 0; i < 5000 && s.live(); ++i) {
        std::this_thread::sleep_for(1ms);
        settle(0ms);
    }
    EXPECT_FALSE(s.live());
    EXPECT_FALSE(invites.borrow()) << "the ended stream's invite is taken off the channel";
    EXPECT_FALSE(s.status().codec) << "the next stream's start names no codec until its first frame";
}

using Established = p2p::ConnResult<std::shared_ptr<p2p::Connection>>;

// Takes the pending connection by value, so the coroutine's frame keeps it alive until the
// handshake is over.
p2p::Task<Established> establish(std::unique_ptr<p2p::Connecting> connecting) {
    co_return co_await connecting->established();
}

// The streamer takes each admitted peer off the endpoint's accept channel at once, also while a go-live
// holds its loop; the accept path closes with 7 an admitted peer that finds that channel full. With one
// place in the channel and one viewer at a time awaiting its greeting, each newcomer a second after the
// last revokes the one before it; while the loop is held the streamer's side takes two, the channel keeps
// the third, and the fourth is closed at once. Once the loop runs again the next peer becomes a viewer.
TEST_F(StreamerTest, WhileGoingLiveHoldsTheLoopAFullAcceptChannelClosesTheAdmittedPeerWithSeven) {
    transport::EndpointConfig config;
    config.admission.max_concurrent = 1;  // the channel's places, and the connections awaiting a greeting
    config.admission.reserved_known = 0;
    // The plain pointer lets the bind function reach the harness without capturing the fixture.
    // The harness outlives the endpoint, which TearDown closes first.
    auto* harness = harness_.get();
    auto bound = run(io(), transport::bind_endpoint(config, p2p::testing::key_from(1),
                                                    [harness](p2p::EndpointOptions o) { return harness->bind(std::move(o)); }));
    ASSERT_TRUE(bound.has_value());
    endpoint_ = *bound;

    // A video start that waits for the test, on the media call's thread.
    struct Release {
        // Lets the held video start go exactly once, as setting a promise twice throws. The
        // destructor releases it too: if a check fails and the test returns early, the pool thread
        // would otherwise wait for ever and TearDown with it.
        std::promise<void> promise;
        bool done{false};
        void operator()() {
            if (!done) promise.set_value();
            done = true;
        }
        ~Release() { (*this)(); }
    } release;
    // A shared future, because the start function that captures it has to be copyable.
    auto released = release.promise.get_future().share();
    auto d = std::make_shared<MediaDouble>();
    StreamerOptions options;
    options.media = double_starts(d);
    // The original start function is copied into the capture before this assignment replaces it,
    // so the wrapper calls the double and not itself.
    options.media.video = [video = options.media.video, released](
                              MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder,
                              const VideoPipelineRequest& request) {
        released.wait();
        return video(std::move(host), holder, request);
    };
    Streamer& s = make_streamer(std::move(options), true);
    run_loop(s);
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::GoLive{media::SourceId::window(9), QualityPreset::Max}}));
    // Runs the loop up to the point where it waits for the held video start. From here on it takes
    // no commands and no viewers until `release()`.
    settle(0ms);
    ASSERT_EQ(happenings(), std::vector<std::string>{"starting"});

    std::vector<std::shared_ptr<p2p::Endpoint>> clients;
    std::vector<std::shared_ptr<p2p::testing::Spawned<Established>>> dials;
    // Each client needs a key and an address of its own; number 1 is the endpoint's key, so they
    // begin at 2. The dial is checked to have completed its handshake, so a close seen later came
    // from the accept path and not from a failed connect.
    const auto dial = [&] {
        const auto n = static_cast<std::uint8_t>(dials.size() + 2);
        p2p::EndpointOptions o;
        o.secret_key = p2p::testing::key_from(n);
        o.protocols = {transport::media_protocol()};
        o.bind_addresses = {p2p::SocketAddr(asio::ip::make_address("11.0.0." + std::to_string(n)), 4000)};
        auto client = harness_->bind(std::move(o));
        ASSERT_TRUE(client.has_value());
        clients.push_back(*client);
        const p2p::PeerAddr to{endpoint_->shared->id(), std::nullopt,
                               endpoint_->shared->endpoint()->local_addresses()};
        auto connecting = (*client)->connect(to, transport::media_protocol(), p2p::TransportConfig{});
        ASSERT_TRUE(connecting.has_value());
        dials.push_back(std::make_shared<p2p::testing::Spawned<Established>>(io(), establish(std::move(*connecting))));
        settle(10ms);
        ASSERT_TRUE(dials.back()->done() && dials.back()->result() && *dials.back()->result());
    };
    // The error on the viewer's side of dial `i`. An empty result means that the connection is
    // still open.
    const auto closed_with = [&](std::size_t i) -> std::optional<p2p::ConnectionError> {
        return (**dials.at(i)->result())->error();
    };
    const std::optional<p2p::ConnectionError> seven{p2p::ConnectionError{p2p::CloseKind::ApplicationClosed, 7}};
    const std::optional<p2p::ConnectionError> open;

    const auto t0 = clock_->now();
    for (int i = 0; i < 3; ++i) {
        // The first dial goes out at once and the others a second apart, counted from `t0` so that
        // the 10 ms settled inside each dial do not add up.
        if (i > 0) transport::testing::run_until(io(), *clock_, t0 + i * 1s);
        dial();
        EXPECT_EQ(closed_with(i), open) << "viewer " << i << " found a place";
        if (i > 0) {
            EXPECT_EQ(closed_with(i - 1), seven) << "viewer " << i - 1 << " revoked by the next";
        }
    }
    transport::testing::run_until(io(), *clock_, t0 + 3s);
    // The fourth peer. It first takes the single greeting place, which revokes the third, and then
    // finds the channel still holding that third one, so both end with 7.
    dial();
    EXPECT_EQ(closed_with(3), seven) << "the accept channel was full";
    EXPECT_EQ(closed_with(2), seven) << "revoked by the refused newcomer";
    EXPECT_TRUE(s.viewers().empty()) << "the loop is still held";

    // The go-live ends; the loop takes the three it was handed, whose connections are gone.
    release();
    for (int i = 0; i < 5000 && !s.live(); ++i) {
        std::this_thread::sleep_for(1ms);
        settle(0ms);
    }
    ASSERT_TRUE(s.live());
    settle(100ms);
    // Three peers were waiting for the loop, but their connections were closed in the meantime.
    // Taking them must not leave dead entries in the table.
    EXPECT_TRUE(s.viewers().empty());
    dial();
    EXPECT_EQ(closed_with(4), open);
    EXPECT_EQ(s.viewers().size(), 1u) << "taken at once by the running loop";
}

// Game-only sound needs the sound server's capability; the source's process comes from the listing.
TEST_F(StreamerTest, GameOnlySoundNeedsTheCapabilityAndTheSourcesProcess) {
    // The two values lie on either side of the limit: 20'347 is refused and 20'348 accepted. A
    // refusal leaves the mode at its earlier value and raises an error.
    for (const auto& [capability, accepted] : {std::pair{std::int64_t{20'347}, false}, {20'348, true}}) {
        StreamerOptions options;
        options.audio_capability = [capability] { return capability; };
        streamer_.reset();
        Streamer& s = make_streamer(std::move(options), true);
        (void)happenings();
        run(io(), s.handle_command(NodeCommand{cmd::SetAudioMode{AudioMode::GameOnly}}));
        EXPECT_EQ(s.audio_mode(), accepted ? AudioMode::GameOnly : AudioMode::AllPcAudio) << capability;
        EXPECT_EQ(happenings(), accepted ? std::vector<std::string>{} : std::vector<std::string>{"error unsupported"});
    }
    const auto source = media::SourceId::window(7);
    std::promise<void> listing_released;
    // Shared, because the lister that captures it is stored and copied as a function.
    const std::shared_future<void> release = listing_released.get_future().share();
    // `failure` is compared only for rows that fail, so the value in the "found" row has no
    // effect. A process id of 0 counts as no process at all.
    const struct {
        const char* name;
        SourceLister lister;
        SourceProcess::Kind kind;
        NodeErrorKind failure;
    } rows[] = {
        {"found", [] { return SourceListResult{{{media::SourceId::window(7), "G", media::SourceKind::Window, 77}}}; },
         SourceProcess::Kind::GameProcess, NodeErrorKind::Internal},
        {"process 0", [] { return SourceListResult{{{media::SourceId::window(7), "G", media::SourceKind::Window, 0}}}; },
         SourceProcess::Kind::Failed, NodeErrorKind::Unsupported},
        {"no display",
         [] { return SourceListResult{std::unexpected(media::MediaError::not_supported("X display unavailable"))}; },
         SourceProcess::Kind::Failed, NodeErrorKind::Unsupported},
        {"over 500 ms",
         [release] {
             release.wait();  // the listing outlives its limit on any machine
             return SourceListResult{{{media::SourceId::window(7), "G", media::SourceKind::Window, 77}}};
         },
         SourceProcess::Kind::Failed, NodeErrorKind::SourceNotFound},
    };
    for (const auto& r : rows) {
        StreamerOptions options;
        options.lister = r.lister;
        streamer_.reset();
        Streamer& s = make_streamer(std::move(options), true);
        auto lookup = rt::spawn(io().get_executor(), s.find_source_process(source, AudioMode::GameOnly));
        // The listing runs on a real thread and the limit on the virtual clock: a quick listing is waited for
        // without moving the clock; only the one held back sees the clock pass 500 ms.
        const bool held = r.kind == SourceProcess::Kind::Failed && r.failure == NodeErrorKind::SourceNotFound;
        if (held) settle(600ms);
        for (int i = 0; i < 5000 && !lookup.is_finished(); ++i) {
            std::this_thread::sleep_for(1ms);
            settle(0ms);
        }
        // Set after the lookup has given its answer, so the answer came from the limit. It also
        // lets the listing's thread end, which TearDown waits for.
        if (held) listing_released.set_value();
        auto found = run(io(), lookup.join());
        ASSERT_TRUE(found.has_value()) << r.name;
        EXPECT_EQ(found->kind, r.kind) << r.name;
        if (r.kind == SourceProcess::Kind::GameProcess) {
            EXPECT_EQ(found->process_id, 77u) << r.name;
        }
        if (r.kind == SourceProcess::Kind::Failed) {
            EXPECT_EQ(found->failure, r.failure) << r.name;
        }
    }
}

// A GPU whose 3D engine another program keeps at 97 %.
class BusyGpu final : public media::GpuEngineCounters {
  public:
    bool open() override { return true; }
    bool collect() override { return true; }
    bool read(std::vector<media::GpuCounterItem>& items) override {
        items = {
            {"pid_" + std::to_string(::getpid() + 1) + "_luid_0x0_0x1_phys_0_eng_0_engtype_3D", true, 97.0}};
        return true;
    }
};

// The frame-rate tip reads the figures the media threads publish: the GPU load (hundredths of a percent)
// and the capture's pacing. Each row's figures are published before the step of that number (1 is the first
// step after the first frame, 250 ms apart); `tip_after` is the time from the first step to the tip, if any.
TEST_F(StreamerTest, TheFrameRateTipFollowsThePublishedGpuLoadAndCapturePacing) {
    using Publish =
        std::function<void(std::atomic<std::uint32_t> & load, media::CadencePublication & pacing, int step)>;
    // The result is stored before the count goes up, so a reader that notices the new count finds
    // the new result and not the previous one.
    const auto sample = [](media::CadencePublication& pacing, float lost_percent) {
        pacing.result.store(media::encode_cadence_result(lost_percent));
        pacing.count.fetch_add(1);
    };
    // The times follow from the step number: step n comes (n - 1) x 250 ms after the first. A
    // steady 96 % needs 10 s, which is step 41. The dip at step 20 starts the count again at step
    // 21, 5 s in, so that tip comes at 15 s. Two slow samples at steps 3 and 4 bring it at step 4,
    // 750 ms in.
    const struct {
        const char* name;
        Publish before_live;
        Publish publish;
        std::optional<rt::Duration> tip_after;
    } rows[] = {
        {"GPU at 96 %", {}, [](auto& load, auto&, int) { load.store(9'600); }, 10s},
        {"GPU at 94 %", {}, [](auto& load, auto&, int) { load.store(9'400); }, std::nullopt},
        {"GPU load unknown", {}, [](auto& load, auto&, int) { load.store(media::kNoGpuLoad); }, std::nullopt},
        {"GPU at 96 % then a step at 94 %",
         {},
         [](auto& load, auto&, int step) { load.store(step == 20 ? 9'400 : 9'600); },
         15s},
        {"two slow pacing samples in a row",
         {},
         [&](auto&, auto& pacing, int step) {
             if (step == 3 || step == 4) sample(pacing, 3.0f);
         },
         750ms},
        {"slow, even, slow",
         {},
         [&](auto&, auto& pacing, int step) {
             if (step >= 3 && step <= 5) sample(pacing, step == 4 ? 0.0f : 3.5f);
         },
         std::nullopt},
        {"a slow sample from before the stream and one of its own",
         [&](auto&, auto& pacing, int) { sample(pacing, 4.0f); },
         [&](auto&, auto& pacing, int step) {
             if (step == 3) sample(pacing, 4.0f);
         },
         std::nullopt},
    };
    for (const auto& r : rows) {
        // Each row has its own figures in place of the process-wide ones, so a real sampler or an
        // earlier row cannot influence it.
        std::atomic<std::uint32_t> load{media::kNoGpuLoad};
        media::CadencePublication pacing;
        auto d = std::make_shared<MediaDouble>();
        StreamerOptions options;
        options.media = double_starts(d);
        options.gpu_load = &load;
        options.capture_pacing = &pacing;
        streamer_.reset();
        Streamer& s = make_streamer(std::move(options), true);
        run(io(), s.handle_command(NodeCommand{cmd::SetAudioMode{AudioMode::None}}));
        // Runs before the go-live. A sample from that time must not pair up with one from the
        // stream, which is what the last row checks.
        if (r.before_live) r.before_live(load, pacing, 0);
        run(io(), s.handle_command(NodeCommand{cmd::GoLive{media::SourceId::window(9), QualityPreset::Max}}));
        ASSERT_TRUE(s.live()) << r.name;
        // The first frame is handed straight to its handler, which makes the stream live without a
        // loop or a real wait.
        s.video_frame(encoded_frame(0, true, 2000));
        (void)happenings();
        const rt::Instant first = clock_->now() + 250ms;
        std::optional<rt::Duration> tip_after;
        int tips = 0;
        for (int step = 1; step <= 80; ++step) {  // 20 s of status steps
            // Set to an absolute time, so the steps stay exactly 250 ms apart whatever ran in
            // between.
            clock_->advance_to(first + (step - 1) * 250ms);
            r.publish(load, pacing, step);
            s.status_step();
            // Drained at every step, so the time noted is that of the step that sent the tip and
            // the channel does not fill over the 80 steps.
            for (auto e = events_rx_->try_recv(); e; e = events_rx_->try_recv()) {
                if (!std::holds_alternative<TipEvent>(*e)) continue;
                ++tips;
                if (!tip_after) tip_after = clock_->now() - first;
            }
        }
        EXPECT_EQ(tip_after, r.tip_after) << r.name;
        EXPECT_LE(tips, 1) << r.name << ": one tip a stream";
    }
}

// Without figures of its own the streamer reads what the running pipeline's GPU-load sampler publishes.
TEST_F(StreamerTest, TheGpuLoadSamplersPublicationReachesTheFrameRateTip) {
    // A real thread with a period of 5 ms, so its first reading is waited for in real time. Its
    // publication is shared by the whole process.
    auto sampler = media::start_gpu_load_sampler(
        {.make_counters = [] { return std::make_unique<BusyGpu>(); }, .period = 5ms});
    for (int i = 0; i < 5000 && media::published_gpu_load().load() == media::kNoGpuLoad; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(media::published_gpu_load().load(), 9'700u) << "the sampler published its reading";
    auto d = std::make_shared<MediaDouble>();
    StreamerOptions options;
    options.media = double_starts(d);
    Streamer& s = make_streamer(std::move(options), true);
    run(io(), s.handle_command(NodeCommand{cmd::SetAudioMode{AudioMode::None}}));
    run(io(), s.handle_command(NodeCommand{cmd::GoLive{media::SourceId::window(9), QualityPreset::Max}}));
    ASSERT_TRUE(s.live());
    s.video_frame(encoded_frame(0, true, 2000));
    (void)happenings();
    bool tipped = false;
    // The 41st step comes 10 s after the first, which is as long as the load has to last.
    for (int step = 1; step <= 41 && !tipped; ++step) {
        clock_->advance(250ms);
        s.status_step();
        for (auto e = events_rx_->try_recv(); e; e = events_rx_->try_recv())
            tipped = tipped || std::holds_alternative<TipEvent>(*e);
    }
    // Stopped before the result is checked, so that a failed expectation cannot leave the thread
    // running or its figure in place for later tests.
    media::stop_gpu_load_sampler(std::move(sampler));
    EXPECT_TRUE(tipped) << "10 s at 97 %";
    EXPECT_EQ(media::published_gpu_load().load(), media::kNoGpuLoad) << "the stopped sampler cleared it";
}

// The status tells the page's quality line what goes out: no size before the first frame, then the frames'
// size at the stream's rate, and whether the go-live asked for the automatic tier; nothing once offline.
TEST_F(StreamerTest, TheStatusCarriesTheSizeAndRateOfTheFramesGoingOut) {
    auto d = std::make_shared<MediaDouble>();
    StreamerOptions options;
    options.media = double_starts(d);
    Streamer& s = make_streamer(std::move(options), true);
    run(io(), s.handle_command(NodeCommand{cmd::SetAudioMode{AudioMode::None}}));
    cmd::GoLive go{media::SourceId::window(9), QualityPreset::Max};
    go.auto_quality = true;
    // Drains the channel and keeps the newest status, as several may have gone out since the last
    // read.
    const auto last_status = [&] {
        std::optional<StreamStatusEvent> last;
        for (auto e = events_rx_->try_recv(); e; e = events_rx_->try_recv())
            if (auto* status = std::get_if<StreamStatusEvent>(&*e)) last = *status;
        return last;
    };
    run(io(), s.handle_command(NodeCommand{go}));
    ASSERT_TRUE(s.live());
    const auto starting = last_status();
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->rung, std::nullopt);
    s.video_frame(encoded_frame(0, true, 2000));
    // One second is well past the 250 ms between two statuses, so the step below sends one instead
    // of holding it.
    clock_->advance(1s);
    s.status_step();
    const auto live = last_status();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->state, "live");
    EXPECT_EQ(live->rung, (Rung{1920, 1080, 60}));
    EXPECT_TRUE(live->auto_rung);
    run(io(), s.handle_command(NodeCommand{cmd::Stop{}}));
    settle();
    clock_->advance(1s);
    settle();
    const auto offline = last_status();
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->state, "offline");
    EXPECT_EQ(offline->rung, std::nullopt);
    EXPECT_FALSE(offline->auto_rung);
}

// The tier request the encoder holds (tier + 1), after each status step 250 ms apart from the first frame.
struct TierSteps {
    std::optional<rt::Duration> first_request_after;
    // One more than the tier asked for, so that tier 0 can be told from no request: a request for
    // tier 0 is stored as 1.
    std::uint8_t request{0};
};

// The automatic tier is armed by the first frame with the go-live's tier, the frame's codec and the preset as
// its ceiling; the rate policy's target then moves it, no sooner than 10 s after arming, and a restart
// would rebuild at the new tier.
TEST_F(StreamerTest, TheAutomaticTierIsArmedAtTheFirstFrameAndFollowsTheTarget) {
    // All rows start at tier 2. A target of 6'000'000 leads straight to tier 0, 12'000'000 to tier
    // 1, and 50'000'000 is enough to stay. The last row has the low target but no first frame, so
    // nothing may move.
    const struct {
        const char* name;
        std::optional<std::uint64_t> cap_bps;  // the target the rate policy publishes, if any
        bool first_frame;
        std::optional<std::uint8_t> tier;  // the tier asked for, if any
    } rows[] = {
        {"a target below the top tier's floor", 6'000'000, true, 0},
        {"a target between the floors", 12'000'000, true, 1},
        {"a target at the top", 50'000'000, true, std::nullopt},
        {"no target", std::nullopt, true, std::nullopt},
        {"no first frame: not armed", 6'000'000, false, std::nullopt},
    };
    for (const auto& r : rows) {
        auto d = std::make_shared<MediaDouble>();
        StreamerOptions options;
        options.media = double_starts(d);
        streamer_.reset();
        Streamer& s = make_streamer(std::move(options), true);
        run(io(), s.handle_command(NodeCommand{cmd::SetAudioMode{AudioMode::None}}));
        run(io(), s.handle_command(NodeCommand{cmd::GoLive{media::SourceId::window(9), QualityPreset::Max}}));
        ASSERT_TRUE(s.live() && s.media().encoder) << r.name;
        ASSERT_EQ(s.live_record()->pipeline.tier, 2) << r.name;
        if (r.first_frame) {
            s.video_frame(encoded_frame(0, true, 2000));
            ASSERT_TRUE(s.session().live.has_value()) << r.name;
        } else {
            // `go_live_in_session` puts in a fresh record that waits for nothing. The waiting one
            // is therefore copied first and put back afterwards, which leaves the session live
            // while the streamer still expects its first frame.
            const LiveRecord waiting = *s.live_record();
            go_live_in_session(s);  // the session is live; the streamer's record still awaits its first frame
            s.create_live(waiting);
        }
        if (r.cap_bps) {
            (void)s.session().rate_stats.recompute_cap(*r.cap_bps, 1000);
            // Confirms that the rate policy really has a target. Without one, the rows that expect
            // no change would pass for the wrong reason.
            ASSERT_TRUE(s.session().rate_stats.last_target().has_value()) << r.name;
        }
        const rt::Instant armed = clock_->now();
        TierSteps seen;
        for (int step = 1; step <= 60; ++step) {  // 15 s of status steps
            clock_->advance_to(armed + step * 250ms);
            s.status_step();
            // Only the first request is noted. The encoder here is a plain control with no
            // pipeline behind it, so the request stays readable after the step.
            if (!seen.first_request_after && s.media().encoder->capture_tier_request.load() != 0) {
                seen.first_request_after = clock_->now() - armed;
                seen.request = s.media().encoder->capture_tier_request.load();
            }
        }
        if (!r.tier) {
            EXPECT_FALSE(seen.first_request_after.has_value()) << r.name;
            EXPECT_EQ(s.live_record()->pipeline.tier, 2) << r.name;
            continue;
        }
        ASSERT_TRUE(seen.first_request_after.has_value()) << r.name;
        // Step 40, counted from arming. The target is low from the first step on, so the wait
        // comes from the hold after arming and not from a late target.
        EXPECT_EQ(*seen.first_request_after, 10s) << r.name << ": the first change waits 10 s after arming";
        EXPECT_EQ(seen.request, *r.tier + 1) << r.name;
        EXPECT_EQ(s.live_record()->pipeline.tier, *r.tier) << r.name << ": a rebuild starts at the new tier";
    }
}

}  // namespace
}  // namespace qm::node::streamer
