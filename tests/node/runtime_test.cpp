// The runtime task on a real runtime thread with a virtual clock: routing, the runtime's own commands, side
// tasks that end or ignore the close, and the timer-resolution guard.
#include "node/runtime.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/signer.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "transport/timer_guard.hpp"
#include "support/expected_matchers.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A command of `kind` with its fields at their defaults; setName carries `name`.
template <std::size_t... I>
NodeCommand command_of_kind_at(std::size_t index, std::index_sequence<I...>) {
    NodeCommand command;
    ((index == I ? (command.body.emplace<I>(), 0) : 0), ...);
    return command;
}
NodeCommand command_of_kind(NodeCommandKind kind, std::string name = {}) {
    // The value of the kind serves as the index into the body variant, so the enumerators must
    // keep the same order as the alternatives.
    auto command = command_of_kind_at(static_cast<std::size_t>(kind), std::make_index_sequence<kNodeCommandKinds>());
    // For any other kind get_if gives null and the name is ignored, which lets a test pass a name
    // along with every kind.
    if (auto* set_name = std::get_if<cmd::SetName>(&command.body)) set_name->name = std::move(name);
    return command;
}
using qm::testing::HoldsError;

// What the side doubles saw, shared with the test thread.
struct SideLog {
    // Guards both lists: the sides append on the runtime thread while the test reads on its own.
    std::mutex mutex;
    std::vector<NodeCommandKind> streamer;
    std::vector<NodeCommandKind> viewer;
    // Takes the lock itself, so it must not be called by a thread that already holds the mutex.
    std::size_t total() {
        std::lock_guard lock(mutex);
        return streamer.size() + viewer.size();
    }
};

asio::awaitable<void> recording_side(rt::Receiver<NodeCommand> commands, std::shared_ptr<SideLog> log, bool streamer) {
    for (;;) {
        auto command = co_await commands.recv();
        // An empty result means the queue was closed, and returning then is how a well-behaved
        // side ends when the engine stops.
        if (!command) break;
        // Taken after the co_await and released at the end of the pass, so the lock is not held
        // while the coroutine is suspended.
        std::lock_guard lock(log->mutex);
        (streamer ? log->streamer : log->viewer).push_back(command->kind());
    }
}

// Emits the event each command asks for, so a test can drive the runtime's event watch: the stream state
// named by a goLive's window number, the watch state in an addWatch's invite text.
constexpr const char* kStreamStates[] = {"offline", "starting", "live", "stopping"};
asio::awaitable<void> echoing_streamer(StreamerStart start) {
    for (;;) {
        auto command = co_await start.commands.recv();
        if (!command) break;
        StreamStatusEvent status;
        // Only a goLive names a state; any other command is answered with a default status. The
        // window number is used directly as an index into the table, and send_status keeps it
        // below 4.
        if (const auto* go_live = command->get<cmd::GoLive>()) status.state = kStreamStates[go_live->source_id.value];
        start.events.send(status);
    }
}
asio::awaitable<void> echoing_viewer(ViewerStart start) {
    for (;;) {
        auto command = co_await start.commands.recv();
        if (!command) break;
        WatchingEvent watching;
        // Any other command, or an addWatch with an empty invite, is answered with an empty list
        // of watches.
        if (const auto* add = command->get<cmd::AddWatch>(); add && !add->invite.empty()) {
            WatchRow row;
            row.state = std::string(add->invite.view());
            watching.watches.push_back(row);
        }
        start.events.send(watching);
    }
}

// The plainest side: it takes its commands, does nothing with them and ends when the queue closes.
asio::awaitable<void> drain(rt::Receiver<NodeCommand> commands) {
    for (;;) {
        auto command = co_await commands.recv();
        if (!command) break;
    }
}

asio::awaitable<void> panicking_streamer(StreamerStart start) {
    (void)co_await start.commands.recv();
    // Thrown after the first command has arrived, so the fault strikes a side that is already
    // running and not the start of the engine.
    throw std::runtime_error("streamer fault");
}

// Never reads its queue and never ends on its own.
asio::awaitable<void> stubborn_side(rt::Receiver<NodeCommand> commands, std::shared_ptr<rt::Notify> never) {
    // The receiver stays alive in this coroutine's frame, so the queue remains open and fills up
    // rather than reporting itself closed.
    auto keep = std::move(commands);
    co_await never->notified();
}

// Lets go of its queue at once but runs on until told.
asio::awaitable<void> deaf_side(rt::Receiver<NodeCommand> commands, std::shared_ptr<rt::Notify> until) {
    { auto dropped = std::move(commands); }
    // The receiver was destroyed at the end of the inner scope, so from here on the queue is
    // closed while the task still counts as running.
    co_await until->notified();
}

// Runs the real runtime task on a thread of its own. Commands go in through the node's handle,
// events come back through a subscription made before the start, and deadlines move only when the
// test advances the virtual clock.
class RuntimeTest : public ::testing::Test {
protected:
    // May be called again within one test, provided the previous runtime has been shut down and
    // reset first, as ListingFailuresBecomeThePagesErrors does.
    void start(RuntimeOptions options, bool valid_key = true) {
        // A fixed seed gives the same identity in every run.
        std::array<std::uint8_t, 32> seed{};
        seed[0] = 7;
        auto signer = std::make_shared<proto::Ed25519Signer>(seed);
        NodeParts parts;
        parts.identity = signer;
        // A default thread id belongs to no running thread, so no thread here counts as the UI
        // thread.
        parts.host_a = std::make_shared<MediaHost>(std::thread::id());
        parts.blocking = std::make_shared<rt::BlockingPool>("media-call", 4);
        NodeConfig config;
        // Deliberately different from the built-in cap of 10, so that tests can see that the
        // configured value is the one passed on.
        config.forwarding.viewer_cap = 7;
        config.display_name = "Ann";
        config.own_public_key = signer->public_key();
        if (!valid_key) config.own_public_key.bytes.fill(0xFF);
        // Applied after the values above, so a test can override any of them.
        if (configure_) configure_(config);
        node_.emplace(make_node_start(std::move(parts), std::move(config)));
        // Subscribed before the task is spawned, since a subscriber does not see events sent
        // earlier and an error at start would otherwise be missed.
        events_.emplace(node_->handle.events.subscribe());
        clock_ = std::make_shared<rt::VirtualClock>();
        runtime_ = std::move(*rt::Runtime::start("node-rt", clock_));
        runtime_->handle().spawn_detached(node_runtime_task(std::move(node_->inputs), std::move(options)));
    }
    // Lets go of the command handle first, which is the runtime's signal to close, and then shuts
    // the thread down. Both checks are needed for tests that never call start() or have already
    // taken the runtime down.
    ~RuntimeTest() override {
        if (node_) node_->handle.commands = {};
        if (runtime_) runtime_->shutdown();
    }

    void send(NodeCommandKind kind, std::string name = {}) {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(send_node_command(node_->handle, command_of_kind(kind, std::move(name))).has_value());
    }
    // A goLive that the echoing streamer answers with this stream state.
    void send_status(std::string_view state) {
        // An unknown state gives index 4, the end of the table, and is stopped by the next line.
        // "live" gives 2 and so travels as window number 2.
        const auto index = std::find(std::begin(kStreamStates), std::end(kStreamStates), state) - std::begin(kStreamStates);
        ASSERT_LT(index, 4);
        cmd::GoLive go_live;
        go_live.source_id = media::SourceId::window(static_cast<std::uint64_t>(index));
        ASSERT_TRUE(send_node_command(node_->handle, NodeCommand{go_live}).has_value());
    }
    void send_watch_state(std::string_view state) {
        ASSERT_TRUE(send_node_command(node_->handle, NodeCommand{cmd::AddWatch{proto::ZeroizingText(state)}}).has_value());
    }

    // The next event that matches, waiting at most 5 s of real time for the runtime thread.
    template <class Pred>
    std::optional<NodeEvent> next_event(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events_->try_recv();
            if (event) {
                // Events that do not match are thrown away, so a later call cannot find them.
                // Successive calls therefore also check the order in which events arrive.
                if (pred(*event)) return *event;
                // Goes straight to the next event without sleeping, so that a backlog is worked
                // through quickly.
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    std::optional<NodeErrorKind> next_error() {
        auto e = next_event([](const NodeEvent& e) { return std::holds_alternative<ErrorEvent>(e); });
        // After 5 s without an error the result is empty, which compares unequal to every kind, so
        // the test fails and does not hang.
        if (!e) return std::nullopt;
        return std::get<ErrorEvent>(*e).kind;
    }
    template <class Pred>
    bool eventually(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Evaluated on the test thread without any lock, so a predicate that looks at shared
            // data must lock for itself.
            if (pred()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Runs `fn` on the runtime thread and waits for it.
    template <class F>
    auto on_runtime(F fn) {
        // Because the caller blocks until the value is there, the posted lambda may refer to
        // locals. It must not be called on the runtime thread, which would then wait for itself,
        // and fn must return a value.
        std::promise<decltype(fn())> done;
        runtime_->handle().post([&] { done.set_value(fn()); });
        return done.get_future().get();
    }

    std::function<void(NodeConfig&)> configure_;  // changes the start configuration before the start
    std::optional<NodeStart> node_;
    std::optional<rt::BroadcastReceiver<NodeEvent>> events_;
    std::shared_ptr<rt::VirtualClock> clock_;
    // Declared last and so destroyed first, before the clock and the node that its thread works
    // with.
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(RuntimeTest, RoutesEveryCommandToItsSide) {
    auto log = std::make_shared<SideLog>();
    RuntimeOptions options;
    options.sides.streamer = [log](StreamerStart s) { return recording_side(std::move(s.commands), log, true); };
    options.sides.viewer = [log](ViewerStart s) { return recording_side(std::move(s.commands), log, false); };
    // An empty listing keeps the test independent of the machine's real windows, yet still
    // produces the event awaited below.
    options.lister = [] { return SourceListResult(std::vector<media::CaptureSource>{}); };
    start(std::move(options));
    for (std::size_t i = 0; i < kNodeCommandKinds; ++i) send(static_cast<NodeCommandKind>(i), "Bob");
    // Kinds 0 to 16 make 17 commands for the streamer and 17 to 27 make 11 for the viewer,
    // together 28.
    ASSERT_TRUE(eventually([&] { return log->total() == 28; }));
    // listSources and setName stay with the runtime: the listing answers.
    ASSERT_TRUE(next_event([](const NodeEvent& e) { return std::holds_alternative<SourcesEvent>(e); }));
    std::vector<NodeCommandKind> streamer_kinds, viewer_kinds;
    for (std::size_t i = 0; i <= 16; ++i) streamer_kinds.push_back(static_cast<NodeCommandKind>(i));
    for (std::size_t i = 17; i <= 27; ++i) viewer_kinds.push_back(static_cast<NodeCommandKind>(i));
    std::lock_guard lock(log->mutex);
    // Compares order as well as content: commands reach a side in the order they were sent.
    EXPECT_THAT(log->streamer, ElementsAreArray(streamer_kinds));
    EXPECT_THAT(log->viewer, ElementsAreArray(viewer_kinds));
}

TEST_F(RuntimeTest, FullSideQueueAnswersBusy) {
    auto never = std::make_shared<rt::Notify>();
    RuntimeOptions options;
    options.sides.streamer = [never](StreamerStart s) { return stubborn_side(std::move(s.commands), never); };
    start(std::move(options));
    for (std::size_t i = 0; i < kSideCommandCapacity; ++i) send(NodeCommandKind::Pause);
    // One more than the queue holds. Nobody has read from it, so this command is the one answered.
    send(NodeCommandKind::Pause);
    EXPECT_EQ(next_error(), NodeErrorKind::Busy);
    // Gives the side a way to end; otherwise it would ignore the close when the fixture is torn
    // down.
    never->notify_one();
}

TEST_F(RuntimeTest, ASideQueueClosedWhileItsTaskRunsAnswersInternal) {
    auto until = std::make_shared<rt::Notify>();
    RuntimeOptions options;
    options.sides.streamer = [until](StreamerStart s) { return deaf_side(std::move(s.commands), until); };
    start(std::move(options));
    // A command that arrived before the side let go of its queue is simply queued: try again until one is
    // answered. setName "" marks the end of each attempt's answers.
    std::optional<NodeErrorKind> answer;
    for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
        send(NodeCommandKind::Pause);
        send(NodeCommandKind::SetName, "");
        // Reads errors up to the marker's InvalidSettings. If the pause was merely queued, the
        // marker comes first, the answer stays empty and the next attempt follows. An empty result
        // after 5 s ends the loop too.
        for (auto e = next_error(); e && *e != NodeErrorKind::InvalidSettings; e = next_error()) answer = e;
    }
    EXPECT_EQ(answer, NodeErrorKind::Internal);
    until->notify_one();
}

TEST_F(RuntimeTest, CommandChannelFullAnswersBusyAndAClosedOneInternal) {
    // A runtime that never started reading: its channel fills at 64.
    NodeParts parts;
    NodeConfig config;
    // The inputs stay in this local object, so the receiving end is open although nothing reads
    // from it.
    auto node = make_node_start(std::move(parts), std::move(config));
    for (std::size_t i = 0; i < kCommandCapacity; ++i) {
        ASSERT_TRUE(send_node_command(node.handle, NodeCommand{cmd::Pause{}}).has_value());
    }
    EXPECT_THAT(send_node_command(node.handle, NodeCommand{cmd::Pause{}}), HoldsError(NodeErrorKind::Busy));
    { auto ended = std::move(node.inputs.commands); }
    // The queue was full a moment ago, yet the answer is now Internal: a closed channel is
    // reported as such and not as a busy one.
    EXPECT_THAT(send_node_command(node.handle, NodeCommand{cmd::Pause{}}), HoldsError(NodeErrorKind::Internal));
}

TEST_F(RuntimeTest, LateSubscribersSeeOnlyLaterEvents) {
    RuntimeOptions options;
    options.lister = [] { return SourceListResult(std::vector<media::CaptureSource>{}); };
    start(std::move(options));
    // The runtime refuses an empty name with InvalidSettings. As commands are handled in order,
    // that error shows that everything sent before it has been taken.
    send(NodeCommandKind::SetName, "");
    ASSERT_EQ(next_error(), NodeErrorKind::InvalidSettings);
    auto late = node_->handle.events.subscribe();
    send(NodeCommandKind::ListSources);
    ASSERT_TRUE(next_event([](const NodeEvent& e) { return std::holds_alternative<SourcesEvent>(e); }));
    // No wait is needed, because the fixture's own receiver has already been given the same
    // broadcast.
    auto first = late.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<SourcesEvent>(*first));
}

TEST_F(RuntimeTest, ListingsDuringAListingAddOnlyOneMore) {
    // Holds the lister inside its first call until the test opens it. The mutex covers both the
    // flag and the counter.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open{false};
        int calls{0};
    };
    auto gate = std::make_shared<Gate>();
    RuntimeOptions options;
    options.lister = [gate]() -> SourceListResult {
        std::unique_lock lock(gate->mutex);
        // Counted before the wait, so the test can tell that a listing is really under way before
        // it asks for more.
        ++gate->calls;
        gate->cv.wait(lock, [&] { return gate->open; });
        return std::vector<media::CaptureSource>{};
    };
    start(std::move(options));
    send(NodeCommandKind::ListSources);
    ASSERT_TRUE(eventually([&] { std::lock_guard l(gate->mutex); return gate->calls == 1; }));
    send(NodeCommandKind::ListSources);
    send(NodeCommandKind::ListSources);
    send(NodeCommandKind::SetName, "");  // answered in order: both listSources were taken before it
    ASSERT_EQ(next_error(), NodeErrorKind::InvalidSettings);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    auto is_sources = [](const NodeEvent& e) { return std::holds_alternative<SourcesEvent>(e); };
    ASSERT_TRUE(next_event(is_sources));
    // Three requests yield two listings: the one held at the gate and a single further one that
    // answers both requests made in the meantime.
    ASSERT_TRUE(next_event(is_sources));
    send(NodeCommandKind::SetName, "");
    // A marker again: any additional request would have been acted on before this answer, so the
    // count read below is meaningful.
    ASSERT_EQ(next_error(), NodeErrorKind::InvalidSettings);
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->calls, 2);
}

TEST_F(RuntimeTest, SourcesEventHolds128CleanEntries) {
    RuntimeOptions options;
    options.lister = [] {
        std::vector<media::CaptureSource> list;
        // 300 characters, of which the event keeps the first 256.
        list.push_back({media::SourceId::window(5), std::string(300, 'a'), media::SourceKind::Window, 9});
        // The tab, the line feed and the control character U+0085 must go, while the accented
        // letter stays, which leaves four plain letters and U+00E9.
        list.push_back({media::SourceId::window(6), "a\tb\nc\u0085d\u00E9", media::SourceKind::Window, 9});
        list.push_back({media::SourceId::display(77), "Display 1", media::SourceKind::Display, 0});
        // Brings the list to 3 + 197 = 200 entries, well over the 128 the event carries. The
        // special ones come first so that they survive the cut.
        for (std::uint64_t i = 0; i < 197; ++i) list.push_back({media::SourceId::window(100 + i), "w", media::SourceKind::Window, 9});
        return SourceListResult(std::move(list));
    };
    start(std::move(options));
    send(NodeCommandKind::ListSources);
    auto event = next_event([](const NodeEvent& e) { return std::holds_alternative<SourcesEvent>(e); });
    ASSERT_TRUE(event.has_value());
    const auto& sources = std::get<SourcesEvent>(*event).sources;
    ASSERT_EQ(sources.size(), 128u);
    // An id becomes text made of its kind and number, and the last field of the capture source
    // does not reach the entry.
    EXPECT_EQ(sources[0], (SourceEntry{"window:5", std::string(256, 'a'), "window"}));
    EXPECT_EQ(sources[1].name, "abcd\u00E9");
    EXPECT_EQ(sources[2], (SourceEntry{"display:77", "Display 1", "display"}));
}

TEST_F(RuntimeTest, ListingFailuresBecomeThePagesErrors) {
    struct Case {
        SourceLister lister;
        NodeErrorKind kind;
    };
    std::vector<Case> cases;
    cases.push_back({[] { return SourceListResult(std::unexpected(media::MediaError::not_supported("X display unavailable"))); },
                     NodeErrorKind::Unsupported});
    cases.push_back({[] { return SourceListResult(std::unexpected(media::MediaError::hresult("EnumWindows", 5))); },
                     NodeErrorKind::MediaFailed});
    // An exception from the lister must not bring the runtime down: it is answered like any other
    // media failure.
    cases.push_back({[]() -> SourceListResult { throw std::runtime_error("lister fault"); }, NodeErrorKind::MediaFailed});
    for (auto& c : cases) {
        RuntimeOptions options;
        options.lister = c.lister;
        start(std::move(options));
        send(NodeCommandKind::ListSources);
        EXPECT_EQ(next_error(), c.kind);
        // The same order as in the fixture's destructor, done by hand because the next start()
        // replaces the node and the runtime.
        node_->handle.commands = {};
        runtime_->shutdown();
        // Leaves the pointer null, so the destructor does not shut down the last case's runtime a
        // second time.
        runtime_.reset();
    }
}

asio::awaitable<void> watch_names(rt::WatchReceiver<std::string> rx, std::shared_ptr<std::vector<std::string>> names,
                                  std::shared_ptr<std::mutex> mutex) {
    for (;;) {
        {
            std::lock_guard lock(*mutex);
            // Marks the value as seen, so that changed() waits for a newer one and does not return
            // at once for this one. The inner scope releases the lock before the coroutine
            // suspends.
            names->push_back(rx.borrow_and_mark_seen());
        }
        auto changed = co_await rx.changed();
        if (!changed) break;
    }
}

TEST_F(RuntimeTest, SetNameCleansTheNameForTheStreamer) {
    auto names = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    RuntimeOptions options;
    options.sides.streamer = [names, mutex](StreamerStart s) { return watch_names(std::move(*s.display_name), names, mutex); };
    start(std::move(options));
    // The starting name must be recorded before a new one is sent. A watch holds just the latest
    // value, so "Ann" could otherwise be overwritten unseen.
    ASSERT_TRUE(eventually([&] { std::lock_guard l(*mutex); return names->size() == 1; }));
    // The outer spaces are trimmed and the zero-width space inside is removed, which turns this
    // into "Zoe".
    send(NodeCommandKind::SetName, "  Zo\u200Be  ");
    ASSERT_TRUE(eventually([&] { std::lock_guard l(*mutex); return names->size() == 2; }));
    std::lock_guard lock(*mutex);
    EXPECT_EQ((*names)[0], "Ann");
    EXPECT_EQ((*names)[1], "Zoe");
}

TEST_F(RuntimeTest, StreamerPanicReportsOfflineThenInternal) {
    RuntimeOptions options;
    options.sides.streamer = panicking_streamer;
    start(std::move(options));
    send(NodeCommandKind::GoLive);
    // Waiting for the status first also checks the order: an error sent ahead of it would be
    // discarded here, and the next check would come up empty.
    auto offline = next_event([](const NodeEvent& e) { return std::holds_alternative<StreamStatusEvent>(e); });
    ASSERT_TRUE(offline.has_value());
    StreamStatusEvent expected;
    // The offline status still carries the configured cap; its other fields are at their defaults.
    expected.viewer_cap = 7;
    EXPECT_EQ(std::get<StreamStatusEvent>(*offline), expected);
    EXPECT_EQ(next_error(), NodeErrorKind::Internal);
    // The runtime outlives its streamer: a further command for the dead side is answered and not
    // silently lost.
    send(NodeCommandKind::GoLive);
    EXPECT_EQ(next_error(), NodeErrorKind::Internal);
}

// What the streamer side is started with: the configuration's session settings (relays, seen and trusted
// viewers, the viewer cap) and the audio mode the platform's build figure allows.
TEST_F(RuntimeTest, TheStreamerStartsWithTheSessionSettingsAndTheAudioModeOfTheBuild) {
    proto::PeerId seen{}, trusted{};
    seen.bytes.fill(1);
    trusted.bytes.fill(2);
    configure_ = [&](NodeConfig& config) {
        config.forwarding.relay_urls = {"https://relay1.example"};
        config.forwarding.seen_keys = {seen, trusted};
        config.forwarding.trusted_keys = {trusted};
        config.build_equiv = kSingleProgramAudioBuild;
    };
    struct Started {
        std::mutex mutex;
        // Empty until the streamer has been started, so it doubles as the sign that the start took
        // place.
        std::optional<session::streamer::StreamSettings> settings;
        std::optional<AudioMode> audio_mode;
    };
    auto started = std::make_shared<Started>();
    RuntimeOptions options;
    options.sides.streamer = [started](StreamerStart s) {
        {
            // Both values are written under one lock, so a test that sees the settings also sees
            // the audio mode.
            std::lock_guard lock(started->mutex);
            started->settings = s.session->settings;
            started->audio_mode = s.audio_mode;
        }
        // The lambda is an ordinary function: it records when the side is created and then hands
        // over a plain side that ends with its queue.
        return drain(std::move(s.commands));
    };
    start(std::move(options));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(started->mutex);
        return started->settings.has_value();
    }));
    std::lock_guard lock(started->mutex);
    EXPECT_EQ(started->settings->relay_urls, std::vector<std::string>{"https://relay1.example"});
    EXPECT_EQ(started->settings->seen_keys, (std::set<proto::PeerId>{seen, trusted}));
    EXPECT_EQ(started->settings->trusted_keys, std::set<proto::PeerId>{trusted});
    // Comes from the fixture's start(), since the change made above leaves the cap alone.
    EXPECT_EQ(started->settings->viewer_cap, 7u);
    EXPECT_EQ(started->audio_mode, AudioMode::GameOnly);
}

// The streamer's starting sound: game only where one program's sound can be captured, none elsewhere; and
// the built-in viewer cap is 10.
TEST(NodeConfig, TheDefaultsAndTheStartingAudioMode) {
    EXPECT_EQ(NodeConfig{}.forwarding.viewer_cap, 10u);
    // The boundary lies between 20347 and 20348. A build of 0 falls below it and so gets no sound.
    for (const auto& [build, mode] :
         {std::pair{0u, AudioMode::None}, std::pair{20'347u, AudioMode::None},
          std::pair{20'348u, AudioMode::GameOnly}, std::pair{22'631u, AudioMode::GameOnly}}) {
        NodeConfig config;
        config.build_equiv = build;
        EXPECT_EQ(starting_audio_mode(config), mode) << build;
    }
}

TEST_F(RuntimeTest, AnUnusableOwnKeyStopsTheEngineAtStart) {
    start(RuntimeOptions{}, /*valid_key=*/false);
    EXPECT_EQ(next_error(), NodeErrorKind::Internal);
    // The task ends by itself although the command handle is still held, so no close from the test
    // is needed.
    EXPECT_TRUE(node_->done.wait_for(5s));
    EXPECT_THAT(send_node_command(node_->handle, NodeCommand{}), HoldsError(NodeErrorKind::Internal));
}

std::uint64_t timer_slack_of(pid_t tid) {
    // The slack of one thread: /proc/<tid> names the thread itself (the task folders carry no slack file).
    std::ifstream in("/proc/" + std::to_string(tid) + "/timerslack_ns");
    // Remains 0 if the file cannot be opened or read, which would make the comparison with 1 fail.
    std::uint64_t slack = 0;
    in >> slack;
    return slack;
}

TEST_F(RuntimeTest, GuardIsHeldWhileLiveOrWatching) {
    RuntimeOptions options;
    options.sides.streamer = echoing_streamer;
    options.sides.viewer = echoing_viewer;
    start(std::move(options));
    // Asked on the runtime thread itself, because timer slack belongs to a single thread and the
    // guard changes that of the thread it is taken on.
    const pid_t tid = on_runtime([] { return static_cast<pid_t>(::syscall(SYS_gettid)); });
    const std::uint64_t slack_before = timer_slack_of(tid);
    auto holders = [] { return transport::timer_resolution_holders(); };
    // The count is not tied to this fixture, so an earlier test that had kept the guard would show
    // up here.
    ASSERT_EQ(holders(), 0u);

    send_status("live");
    ASSERT_TRUE(eventually([&] { return holders() == 1; }));
    // While the guard is held the slack is 1 ns; the value read at the beginning must come back
    // afterwards.
    EXPECT_EQ(timer_slack_of(tid), 1u);
    send_status("offline");
    ASSERT_TRUE(eventually([&] { return holders() == 0; }));
    EXPECT_EQ(timer_slack_of(tid), slack_before);

    // Watching with the stream offline keeps it; an ended watch does not.
    send_watch_state("waitingForApproval");
    // A watch that still waits for approval already counts as watching.
    ASSERT_TRUE(eventually([&] { return holders() == 1; }));
    send_watch_state("watching");
    send_status("live");
    send_status("offline");
    send(NodeCommandKind::SetName, "");
    ASSERT_EQ(next_error(), NodeErrorKind::InvalidSettings);
    // Still 1 because of the watch. The marker before it makes sure that the stream's offline
    // status has been dealt with, as an early look would prove nothing.
    EXPECT_EQ(holders(), 1u);
    send_watch_state("ended");
    ASSERT_TRUE(eventually([&] { return holders() == 0; }));

    // Closing the engine while live releases it.
    send_status("live");
    ASSERT_TRUE(eventually([&] { return holders() == 1; }));
    node_->handle.commands = {};
    ASSERT_TRUE(node_->done.wait_for(5s));
    // Read without polling: the guard has to be released before the engine reports that it is
    // done.
    EXPECT_EQ(holders(), 0u);
}

TEST_F(RuntimeTest, GuardIsHeldWhileTheStreamStartsAndStops) {
    RuntimeOptions options;
    options.sides.streamer = echoing_streamer;
    options.sides.viewer = echoing_viewer;
    start(std::move(options));
    auto holders = [] { return transport::timer_resolution_holders(); };
    ASSERT_EQ(holders(), 0u);
    send_status("starting");
    ASSERT_TRUE(eventually([&] { return holders() == 1; }));
    send_status("stopping");
    send(NodeCommandKind::SetName, "");  // answered after the status before it was seen
    ASSERT_EQ(next_error(), NodeErrorKind::InvalidSettings);
    // Starting and stopping count like live. The number was 1 before and should stay so, which is
    // why the marker is used here and not a wait for a change.
    EXPECT_EQ(holders(), 1u);
    send_status("offline");
    ASSERT_TRUE(eventually([&] { return holders() == 0; }));
}

// Sets its flag when it is destroyed. Placed in a coroutine's frame, it shows that the frame was
// really taken apart.
struct OnUnwind {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnUnwind() { *flag = true; }
};

asio::awaitable<void> unwinding_side(rt::Receiver<NodeCommand> commands, std::shared_ptr<rt::Notify> never,
                                     std::shared_ptr<std::atomic<bool>> aborted) {
    // Lives in the outer frame while the inner side waits. The test never notifies it, so an abort
    // is what sets the flag.
    OnUnwind unwind{aborted};
    co_await stubborn_side(std::move(commands), never);
}

TEST_F(RuntimeTest, StopAbortsASideThatIgnoresTheCloseAfterOneAndAHalfSeconds) {
    auto never = std::make_shared<rt::Notify>();
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    RuntimeOptions options;
    options.sides.viewer = [never, aborted](ViewerStart s) { return unwinding_side(std::move(s.commands), never, aborted); };
    start(std::move(options));
    // Shows that the runtime is up and reading before the close is requested.
    send(NodeCommandKind::SetName, "");
    ASSERT_EQ(next_error(), NodeErrorKind::InvalidSettings);
    node_->handle.commands = {};
    // The runtime arms its one deadline on the virtual clock.
    ASSERT_TRUE(eventually([&] { return clock_->pending_alarms() == 1; }));
    // One millisecond short of the limit: 1499 + 1 = 1500 ms.
    clock_->advance(1499ms);
    // A real pause, so that a runtime that gave up too early would have time to show it before the
    // two checks.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(node_->done.is_done());
    EXPECT_FALSE(*aborted);
    clock_->advance(1ms);
    ASSERT_TRUE(node_->done.wait_for(5s));
    // Polled, because the side's frame may be taken apart slightly after the engine has reported
    // that it is done.
    EXPECT_TRUE(eventually([&] { return aborted->load(); }));
}

}  // namespace
}  // namespace qm::node
