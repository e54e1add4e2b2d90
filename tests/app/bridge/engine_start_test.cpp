// The engine start and stop against the real engine runtime: the endpoint bound through the p2p layer's fake
// where time matters (a virtual clock for the bind's limit), over real QUIC on loopback for a whole start and
// stop; a real media host whose registry shows its stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/bridge/engine_start.hpp"
#include "app/bridge/engine_stop.hpp"
#include "app/bridge/engine_tuning.hpp"
#include "app/bridge/network_check_slot.hpp"
#include "app/support/log_lines.hpp"
#include "fake_app.hpp"
#include "node/streamer/invite_refresh.hpp"
#include "p2p/fake.hpp"
#include "proto/signer.hpp"
#include "rt/notify.hpp"
#include "sys/log.hpp"
#include "sys/thread.hpp"

namespace qm::app::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

// A resolver for relay hosts: "relayN.example" answers 192.0.2.N; with `hang`, no answer ever comes.
class TestResolver final : public transport::RelayHostResolver {
  public:
    explicit TestResolver(bool hang = false) : hang_(hang) {}
    p2p::Task<transport::TransportResult<transport::AddressList>> resolve_relay_host(
        std::string host) override {
        if (hang_) co_await never_.notified();
        const auto n = host.substr(5, host.find('.') - 5);
        co_return transport::AddressList{asio::ip::make_address("192.0.2." + n)};
    }

  private:
    bool hang_;
    rt::Notify never_;
};

std::vector<std::string> relays(int count) {
    std::vector<std::string> urls;
    for (int i = 1; i <= count; ++i) urls.push_back("https://relay" + std::to_string(i) + ".example");
    return urls;
}

// The stop's limits with room for a loaded machine under the sanitizers, for the tests that show a stop in
// which everything ends: there the shipped 1.75 s for the engine task has been outlasted (at a load of 40 to
// 60 under ThreadSanitizer). The shipped limits are the held-engine tests' below.
constexpr StopLimits kRoomyLimits{.engine_task = 60s, .runtime = 30s, .forwarder = 30s, .endpoint = 30s};

struct Seeded {
    portable::IdentityKey key;
    proto::PeerId public_key;
};
Seeded seeded_identity() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    return {portable::IdentityKey(std::span<const std::uint8_t, 32>(seed)),
            proto::Ed25519Signer(seed).public_key()};
}

// What the fake binder saw, and the endpoints it made.
struct BindLog {
    std::mutex mutex;
    int binds{0};
    std::vector<p2p::SocketAddr> stun;
    std::shared_ptr<p2p::FakeNetwork> net;
    std::vector<std::shared_ptr<p2p::Endpoint>> bound;
};

LaunchOptions fake_launch(std::shared_ptr<BindLog> log, bool hang = false) {
    LaunchOptions options;
    options.resolver = std::make_shared<TestResolver>(hang);
    options.binder = [log](const rt::RuntimeHandle& runtime, std::vector<p2p::SocketAddr> stun) {
        std::lock_guard lock(log->mutex);
        log->stun = std::move(stun);
        log->net = p2p::FakeNetwork::create(runtime.executor());
        return transport::EndpointBinder([log](p2p::EndpointOptions o) {
            std::lock_guard lock(log->mutex);
            ++log->binds;
            auto bound = log->net->bind(std::move(o));
            if (bound) log->bound.push_back(*bound);
            return bound;
        });
    };
    return options;
}

struct Media {
    std::unique_ptr<MediaHost> host;
    node::MediaHostHandle registry;
};
Media media_host() {
    auto started = start_media_host({.ui_thread = std::thread::id()});
    EXPECT_TRUE(started);
    auto host = std::make_unique<MediaHost>(std::move(*started));
    auto registry = host->registry();
    return {std::move(host), std::move(registry)};
}

bool thread_alive(std::string_view name) {
    for (const auto& live : sys::live_thread_names())
        if (live == name) return true;
    return false;
}

template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(EngineTuning, EveryValuePassesTheTransportsChecksAndTheLimitsAreTheLargest) {
    EXPECT_FALSE(transport::validate_quic_tuning(engine_quic_tuning()));
    EXPECT_FALSE(transport::validate_admission_limits(engine_admission_limits()));
    auto longer = engine_quic_tuning();
    longer.idle_timeout += 1ns;
    EXPECT_EQ(transport::validate_quic_tuning(longer), "idle_timeout");
    auto more = engine_admission_limits();
    ++more.max_concurrent;
    EXPECT_EQ(transport::validate_admission_limits(more), "max_concurrent");
}

TEST(LaunchEngine, NineRelaysFailBeforeAnythingBindsEightBindWithTheirStunServers) {
    auto log = std::make_shared<BindLog>();
    {
        auto media = media_host();
        node::NodeConfig config;
        config.own_public_key = seeded_identity().public_key;
        auto failed =
            launch_engine(config, std::move(media.host), seeded_identity().key, relays(9), fake_launch(log));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "network endpoint could not start");
        EXPECT_EQ(log->binds, 0);
        EXPECT_TRUE(media.registry->closed());  // the media host was stopped
    }
    auto media = media_host();
    node::NodeConfig config;
    config.own_public_key = seeded_identity().public_key;
    auto launched =
        launch_engine(config, std::move(media.host), seeded_identity().key, relays(8), fake_launch(log));
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(log->binds, 1);
    ASSERT_EQ(log->stun.size(), 8u);
    EXPECT_EQ(log->stun[7], p2p::SocketAddr(asio::ip::make_address("192.0.2.8"), kRelayStunPort));
    EXPECT_EQ(media.registry->entry_count(), 2u);  // the video and audio holders
    EXPECT_TRUE(
        stop_engine(std::move(launched->handle), std::move(launched->parts), nullptr, kRoomyLimits).empty());
    EXPECT_TRUE(media.registry->closed());
    EXPECT_FALSE(thread_alive("node-rt"));
}

TEST(LaunchEngine, AHangingBindFailsAfterFiveSecondsOfTheRuntimesClockAndStopsTheMedia) {
    auto log = std::make_shared<BindLog>();
    auto clock = std::make_shared<rt::VirtualClock>();
    auto options = fake_launch(log, /*hang=*/true);
    options.clock = clock;
    auto media = media_host();
    node::NodeConfig config;
    config.own_public_key = seeded_identity().public_key;
    auto launch = std::async(std::launch::async, [&] {
        return launch_engine(config, std::move(media.host), seeded_identity().key, relays(1),
                             std::move(options));
    });
    const auto began = clock->now();
    while (launch.wait_for(1ms) != std::future_status::ready) {
        if (clock->pending_alarms() > 0) clock->advance(100ms);
    }
    auto failed = launch.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EngineStartError::Kind::EndpointFailed);
    EXPECT_GE(clock->now() - began, 5s);
    EXPECT_LT(clock->now() - began, 6s);  // the loop may step on while the failure unwinds
    EXPECT_EQ(log->binds, 0);
    EXPECT_TRUE(media.registry->closed());
}

TEST(LaunchEngine, AnOwnKeyThatDoesNotDecodeClosesTheBoundEndpointAgain) {
    auto log = std::make_shared<BindLog>();
    auto media = media_host();
    node::NodeConfig config;
    config.own_public_key.bytes.fill(0xFF);
    auto failed = launch_engine(config, std::move(media.host), seeded_identity().key, {}, fake_launch(log));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "the streaming engine could not start");
    ASSERT_EQ(log->bound.size(), 1u);
    EXPECT_TRUE(log->bound[0]->is_closed());
    EXPECT_TRUE(media.registry->closed());
    EXPECT_FALSE(thread_alive("node-rt"));
}

// start_engine on a recording application handle; the exit state holds the stop parts.
struct StartRig {
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<ExitState> exit_state = std::make_shared<ExitState>();
    node::MediaHostHandle registry;

    EngineStart closure(LaunchOptions launch) {
        auto media = media_host();
        registry = media.registry;
        app->network_check = std::make_shared<NetworkCheckSlot>();
        exit_state->app = app;
        EngineStartArgs args;
        auto identity = seeded_identity();
        args.identity_key = std::move(identity.key);
        args.node_config.own_public_key = identity.public_key;
        return EngineStart{.app = app,
                           .sink = nullptr,
                           .exit_state = exit_state,
                           .args = std::move(args),
                           .media_host = std::move(media.host),
                           .launch = std::move(launch)};
    }
    std::vector<std::string> states() {
        std::vector<std::string> seen;
        for (const auto& e : app->take_emitted())
            if (e.event == "engine-state") seen.push_back(e.payload);
        return seen;
    }
};

TEST(StartEngine, OverRealQuicReadyThenTheOrderlyStopEndsEverythingSilently) {
    StartRig rig;
    start_engine(rig.closure({.port_mapping = false}));
    EXPECT_EQ(rig.app->state->engine.current(), EngineState::Ready);
    EXPECT_EQ(rig.states(), std::vector<std::string>{"\"ready\""});
    auto check = rig.app->network_check->get();
    ASSERT_TRUE(check && check->endpoint);
    EXPECT_FALSE(check->endpoint->shared->endpoint()->local_addresses().empty());
    EXPECT_TRUE(eventually([] { return thread_alive("bridge-events"); }));
    check.reset();
    rig.app->network_check->engine.reset();

    std::vector<int> exits;
    ::testing::internal::CaptureStderr();
    run_shutdown(
        *rig.exit_state, std::nullopt, 300, [&](int code) { exits.push_back(code); }, kRoomyLimits);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(exits, std::vector<int>{300});
    EXPECT_EQ(rig.app->state->engine.current(), EngineState::Unavailable);
    EXPECT_EQ(send_node_command(rig.app->state->engine, node::NodeCommand{node::cmd::ListSources{}}).error(),
              node::NodeErrorKind::Internal);
    EXPECT_TRUE(rig.registry->closed());
    EXPECT_FALSE(thread_alive("node-rt"));
    EXPECT_FALSE(thread_alive("bridge-events"));
    EXPECT_FALSE(rig.exit_state->engine_slot.has_value());
}

TEST(StartEngine, AFailedStartIsUnavailableAndWithoutStateNothingStarts) {
    {
        StartRig rig;
        auto log = std::make_shared<BindLog>();
        auto closure = rig.closure(fake_launch(log));
        closure.args.relay_urls = relays(9);
        ::testing::internal::CaptureStderr();
        start_engine(std::move(closure));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: network endpoint could not start\n");
        EXPECT_EQ(rig.app->state->engine.current(), EngineState::Unavailable);
        EXPECT_EQ(rig.states(), std::vector<std::string>{"\"unavailable\""});
        EXPECT_TRUE(rig.registry->closed());
        EXPECT_FALSE(rig.exit_state->engine_slot.has_value());
    }
    StartRig rig;
    auto closure = rig.closure({});
    rig.app->state = nullptr;
    ::testing::internal::CaptureStderr();
    start_engine(std::move(closure));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: engine start without app state\n");
    EXPECT_TRUE(rig.registry->closed());
    EXPECT_TRUE(rig.states().empty());
}

TEST(StartEngine, AnExitThatTookTheSlotFirstStopsTheNewEngineAtOnce) {
    StartRig rig;
    auto log = std::make_shared<BindLog>();
    (void)take_engine_handle(rig.app->state->engine);  // the exit path began
    ::testing::internal::CaptureStderr();
    start_engine(rig.closure(fake_launch(log)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(rig.states().empty());
    EXPECT_FALSE(rig.exit_state->engine_slot.has_value());
    EXPECT_TRUE(rig.registry->closed());
    ASSERT_EQ(log->bound.size(), 1u);
    EXPECT_TRUE(log->bound[0]->is_closed());
    EXPECT_FALSE(thread_alive("node-rt"));
}

TEST(StartEngine, AnExitDuringTheStartWaitsForItThenStopsTheEngineItStored) {
    StartRig rig;
    auto log = std::make_shared<BindLog>();
    auto start = sys::NamedThread::start(
        "engine-start", [closure = std::make_shared<EngineStart>(rig.closure(fake_launch(log)))]() mutable {
            start_engine(std::move(*closure));
        });
    ASSERT_TRUE(start);
    std::vector<int> exits;
    ::testing::internal::CaptureStderr();
    run_shutdown(
        *rig.exit_state, std::move(*start), 7, [&](int code) { exits.push_back(code); }, kRoomyLimits);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(exits, std::vector<int>{7});
    EXPECT_EQ(rig.app->state->engine.current(), EngineState::Unavailable);
    EXPECT_TRUE(rig.registry->closed());
    ASSERT_EQ(log->bound.size(), 1u);
    EXPECT_TRUE(log->bound[0]->is_closed());
    EXPECT_FALSE(thread_alive("node-rt"));
    EXPECT_FALSE(rig.exit_state->engine_slot.has_value());
}

TEST(StartEngine, AFullCommandChannelGivesOneWarningPerStartupSettingAndEachIsStillTried) {
    app::testing::LogLines log;
    auto start = node::make_node_start({}, {});
    for (std::size_t i = 0; i < node::kCommandCapacity; ++i)
        ASSERT_TRUE(node::send_node_command(start.handle, node::NodeCommand{node::cmd::ListSources{}}));
    AppState state;
    state.stores = std::make_shared<portable::AppStores>();
    ASSERT_FALSE(state.engine.store(EngineHandle{std::move(start.handle), std::nullopt}));
    send_startup_settings(state, portable::settings::AudioMode::GameOnly, 40);
    // The kind in its log form, the enumeration's own name, as the command path writes it.
    EXPECT_EQ(log.lines("quillmere_app::bridge"),
              (std::vector<std::string>{"startup audio settings not applied kind=Busy",
                                        "startup audio settings not applied kind=Busy",
                                        "startup sharing settings not applied kind=Busy",
                                        "startup sharing settings not applied kind=Busy"}));
    EXPECT_EQ(state.engine.current(), EngineState::Ready) << "the engine is kept";
}

// The clipboard as the forwarder and the stop use it, recording what they ask.
struct RecordingClipboard final : InviteClipboard {
    std::expected<void, ClipboardError> copy_invite(std::string_view link) override {
        std::lock_guard lock(mutex);
        copies.emplace_back(link);
        return {};
    }
    void clear_copied_invite(bool, std::uint32_t, std::uint32_t) override {}
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return copies;
    }
    std::mutex mutex;
    std::vector<std::string> copies;
};

proto::Ticket live_ticket() {
    proto::Ticket ticket;
    ticket.peer_id = seeded_identity().public_key;
    ticket.expires_at = 1'800'000'600;
    ticket.use_limit = 4;
    ticket.relay_url = "https://relay1.example/";
    ticket.name = "Alice";
    ticket.stream_token.bytes.fill(0x5A);
    return ticket;
}

// The engine the program starts runs the streamer and the viewer themselves: each answers a command it
// cannot carry out with its own reason (a side without a task would answer "internal" to both).
TEST(StartEngine, TheProgramsEngineAnswersAsTheStreamerAndTheViewerDo) {
    StartRig rig;
    start_engine(rig.closure(fake_launch(std::make_shared<BindLog>())));
    ASSERT_EQ(rig.app->state->engine.current(), EngineState::Ready);
    (void)rig.app->take_emitted();
    const auto errors = [&] {
        std::vector<std::string> seen;
        for (const auto& e : rig.app->take_emitted())
            if (e.event == "node-event" && e.payload.find("\"type\":\"error\"") != std::string::npos)
                seen.push_back(e.payload);
        return seen;
    };
    std::vector<std::string> seen;
    const auto answered = [&](std::string_view kind) {
        return eventually([&] {
            for (auto& payload : errors()) seen.push_back(std::move(payload));
            return std::any_of(seen.begin(), seen.end(),
                               [&](const std::string& p) { return p.find(kind) != std::string::npos; });
        });
    };
    ASSERT_TRUE(send_node_command(rig.app->state->engine, node::NodeCommand{node::cmd::Pause{}}));
    EXPECT_TRUE(answered("\"notLive\"")) << ::testing::PrintToString(seen);
    ASSERT_TRUE(send_node_command(rig.app->state->engine, node::NodeCommand{node::cmd::AddWatch{
                                                              proto::ZeroizingText("not an invite")}}));
    EXPECT_TRUE(answered("\"invalidInvite\"")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& p) {
        return p.find("\"internal\"") != std::string::npos;
    })) << ::testing::PrintToString(seen);
    run_shutdown(*rig.exit_state, std::nullopt, 0, [](int) {});
}

// The page's copyInvite through the engine slot reaches a streamer side that answers as a live one does: its
// invite record on the engine's current-invite channel, then inviteReady. The forwarder copies that record's
// link within the copy window and passes inviteReady to the page.
TEST(StartEngine, ACopyRequestedByThePageTakesTheStreamersCurrentInvite) {
    StartRig rig;
    auto clipboard = std::make_shared<RecordingClipboard>();
    rig.app->invite_clipboard = clipboard;
    auto options = fake_launch(std::make_shared<BindLog>());
    options.runtime.sides.streamer = [](node::StreamerStart start) -> asio::awaitable<void> {
        while (auto command = co_await start.commands.recv()) {
            if (command->kind() != node::NodeCommandKind::CopyInvite) continue;
            auto record = std::make_shared<node::InviteRecord>();
            record->link = *proto::encode_invite(live_ticket());
            record->masked_preview = node::streamer::masked_preview(record->link);
            node::InviteReadyEvent ready{record->masked_preview};
            start.current_invite->send(std::move(record));
            start.events.send(std::move(ready));
        }
    };
    start_engine(rig.closure(std::move(options)));
    ASSERT_EQ(rig.app->state->engine.current(), EngineState::Ready);
    const auto page_invites = [&] {
        std::vector<std::string> seen;
        for (const auto& e : rig.app->take_emitted())
            if (e.event == "node-event" && e.payload.find("\"inviteReady\"") != std::string::npos)
                seen.push_back(e.payload);
        return seen;
    };
    (void)page_invites();

    rig.app->state->copy_request->stamp(rt::real_clock()->now());
    ASSERT_TRUE(send_node_command(rig.app->state->engine, node::NodeCommand{node::cmd::CopyInvite{}}));
    ASSERT_TRUE(eventually([&] { return !clipboard->taken().empty(); }));
    const auto link = *proto::encode_invite(live_ticket());
    EXPECT_EQ(clipboard->taken(), std::vector<std::string>{std::string(link.begin(), link.end())});
    std::vector<std::string> sent;
    ASSERT_TRUE(eventually([&] {
        for (auto& payload : page_invites()) sent.push_back(std::move(payload));
        return !sent.empty();
    }));
    EXPECT_EQ(sent[0], "{\"type\":\"inviteReady\",\"maskedPreview\":\"" +
                           node::streamer::masked_preview(link) + "\"}");

    // Without a request the invite only reaches the page.
    ASSERT_TRUE(send_node_command(rig.app->state->engine, node::NodeCommand{node::cmd::CopyInvite{}}));
    ASSERT_TRUE(eventually([&] {
        for (auto& payload : page_invites()) sent.push_back(std::move(payload));
        return sent.size() == 2;
    }));
    EXPECT_EQ(clipboard->taken().size(), 1u);
    run_shutdown(*rig.exit_state, std::nullopt, 0, [](int) {});
    EXPECT_FALSE(thread_alive("bridge-events"));
}

// A streamer side that holds the engine thread once the engine is told to stop, until the test lets go.
struct Wedge {
    std::mutex mutex;
    std::condition_variable released;
    bool free{false};
    void hold() {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return free; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            free = true;
        }
        released.notify_all();
    }
};

// An engine on the fake network whose streamer side, once the engine is told to stop, holds the engine
// thread until the wedge is let go.
struct HeldEngine {
    std::shared_ptr<BindLog> log;
    std::shared_ptr<Wedge> wedge;
    node::MediaHostHandle registry;
    std::expected<LaunchedEngine, EngineStartError> launched;

    // Lets the engine thread go `after` from now, on a thread of its own.
    std::thread let_go_after(std::chrono::milliseconds after) const {
        return std::thread([wedge = wedge, after] {
            std::this_thread::sleep_for(after);
            wedge->release();
        });
    }
};
HeldEngine launch_held_engine() {
    auto log = std::make_shared<BindLog>();
    auto wedge = std::make_shared<Wedge>();
    auto options = fake_launch(log);
    options.runtime.sides.streamer = [wedge](node::StreamerStart start) -> asio::awaitable<void> {
        while (co_await start.commands.recv()) {
        }
        wedge->hold();
    };
    auto media = media_host();
    node::NodeConfig config;
    config.own_public_key = seeded_identity().public_key;
    auto launched =
        launch_engine(config, std::move(media.host), seeded_identity().key, {}, std::move(options));
    return {std::move(log), std::move(wedge), std::move(media.registry), std::move(launched)};
}

TEST(StopEngine, AnEngineThatDoesNotEndInTimeIsOneLineAndTheRestStillStops) {
    auto held = launch_held_engine();
    ASSERT_TRUE(held.launched) << held.launched.error().text();
    // The engine thread is held past the task's 1.75 s and let go within the endpoint's 2 s after it, so the
    // runtime still unwinds everything.
    auto releaser = held.let_go_after(2500ms);
    auto problems = stop_engine(std::move(held.launched->handle), std::move(held.launched->parts), nullptr);
    releaser.join();
    EXPECT_EQ(problems, std::vector<std::string>{kEngineTooSlow});
    EXPECT_TRUE(held.registry->closed());
    ASSERT_EQ(held.log->bound.size(), 1u);
    EXPECT_TRUE(held.log->bound[0]->is_closed());
    EXPECT_FALSE(thread_alive("node-rt"));
}

// The engine thread is held past the task's limit and past the endpoint's close after it, then let go long
// before the runtime's limit, so the close times out and the runtime still unwinds everything: one line for
// the engine and one for the endpoint, in that order, and the media host is stopped.
TEST(StopEngine, ACloseThatDoesNotEndInTimeIsOneMoreLineAfterTheEngines) {
    auto held = launch_held_engine();
    ASSERT_TRUE(held.launched) << held.launched.error().text();
    // 0.4 s of limits before the thread is let go at 3 s; then 30 s for the runtime to unwind.
    const StopLimits limits{.engine_task = 200ms, .runtime = 30s, .endpoint = 200ms};
    auto releaser = held.let_go_after(3s);
    auto problems =
        stop_engine(std::move(held.launched->handle), std::move(held.launched->parts), nullptr, limits);
    releaser.join();
    EXPECT_EQ(problems, (std::vector<std::string>{kEngineTooSlow, kEndpointDidNotClose}));
    EXPECT_TRUE(held.registry->closed());
    EXPECT_FALSE(thread_alive("node-rt"));
}

TEST(StopEngine, NothingToStopPrintsNothingAndExitsWithTheCode) {
    ExitState exit_state;
    std::vector<int> exits;
    ::testing::internal::CaptureStderr();
    run_shutdown(exit_state, std::nullopt, 2, [&](int code) { exits.push_back(code); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(exits, std::vector<int>{2});
}

}  // namespace
}  // namespace qm::app::bridge
