/*
 * Brings up the streaming engine and connects it to the application. start_engine has
 * launch_engine build the runtime, the endpoint, the media holders and the engine task in that
 * order, then starts the event forwarder, fills the network-check slot, puts the stop parts into
 * the exit state's slot and offers the handle to the application state. The answer to that offer
 * decides the end: a stored handle leads to the start-up settings and the ready state, a refused
 * one to an immediate stop. The stop parts must be in their slot before the handle is offered,
 * since from then on others can reach the engine.
 */
#include "app/bridge/engine_start.hpp"

#include <cstdio>

#include "app/bridge/engine_stop.hpp"
#include "app/bridge/engine_tuning.hpp"
#include "app/bridge/forwarder.hpp"
#include "app/bridge/network_check_slot.hpp"
#include "app/setup.hpp"
#include "node/audio_calls.hpp"
#include "node/streamer/mod.hpp"
#include "node/video_calls.hpp"
#include "node/viewer/task.hpp"
#include "p2p/endpoint_builder.hpp"
#include "proto/signer.hpp"
#include "sys/log.hpp"
#include "transport/endpoint/relay/pinning_resolver.hpp"
#include "transport/endpoint/relay/relay_url.hpp"
#include "transport/endpoint/relay/system_resolver.hpp"

namespace qm::app::bridge {

namespace {

const sys::Log& bridge_log() {
    static const sys::Log log("quillmere_app::bridge");
    return log;
}

// Takes the host over and logs a failed stop instead of returning it, so a start that is already
// failing still reports its own error. A null host means there is nothing to stop.
void stop_media_quietly(std::unique_ptr<MediaHost> media_host) {
    if (!media_host) return;
    MediaHost host = std::move(*media_host);
    media_host.reset();
    if (auto stopped = stop_media_host(std::move(host)); !stopped) {
        bridge_log().warn("media stop", sys::field("problem", stopped.error().text()));
    }
}

// The real bind: the QUIC layer on the engine runtime, with the relays' STUN servers and a port mapping asked
// of the router in the background on the same runtime.
transport::EndpointBinder quic_binder(const rt::RuntimeHandle& runtime, std::vector<p2p::SocketAddr> stun,
                                      bool port_mapping) {
    // The closure owns the server list and the runtime handle, because it is called after
    // quic_binder has returned. The list is copied into the options, not moved, so the binder can
    // be called again.
    return [runtime, stun = std::move(stun), port_mapping](p2p::EndpointOptions options) {
        options.stun_servers = stun;
        if (port_mapping) options.port_mapping = runtime;
        p2p::EndpointBuilder builder;
        builder.options() = std::move(options);
        return builder.bind(runtime.executor());
    };
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle across the co_await points.
p2p::Task<transport::TransportResult<std::shared_ptr<transport::TransportEndpoint>>> bind_engine_endpoint(
    transport::EndpointConfig config, p2p::SecretKey key, rt::RuntimeHandle runtime, LaunchOptions options) {
    std::shared_ptr<transport::RelayHostResolver> system = options.resolver;
    if (!system) {
        auto made = transport::SystemResolver::create(runtime.executor());
        if (!made) co_return std::unexpected(std::move(made.error()));
        system = std::move(*made);
    }
    // The pin table is built from config here because config is moved into the bind below. The
    // pinned resolver serves the STUN lookup, while bind_endpoint is given the plain one.
    auto pinned =
        std::make_shared<transport::PinningResolver>(system, transport::build_pin_table(config.relay_urls));
    auto stun = co_await relay_stun_servers(config.relay_urls, pinned, options.stun_port);
    // A binder from the options receives the same resolved server list as the real one, so the
    // lookup runs in both cases.
    auto binder = options.binder ? options.binder(runtime, std::move(stun))
                                 : quic_binder(runtime, std::move(stun), options.port_mapping);
    co_return co_await transport::bind_endpoint(std::move(config), std::move(key), std::move(binder),
                                                std::move(system));
}

// The two validators answer with a problem or with nothing, hence the negations. The relay limit
// itself is still allowed.
bool configuration_passes(const transport::EndpointConfig& config) {
    return config.relay_urls.size() <= transport::kMaxRelayUrls &&
           !transport::validate_quic_tuning(config.quic) &&
           !transport::validate_admission_limits(config.admission);
}

node::AudioMode node_audio_mode(portable::settings::AudioMode mode) {
    switch (mode) {
        case portable::settings::AudioMode::GameOnly:
            return node::AudioMode::GameOnly;
        case portable::settings::AudioMode::AllPcAudio:
            return node::AudioMode::AllPcAudio;
        case portable::settings::AudioMode::None:
            return node::AudioMode::None;
    }
    // Reached only by a value outside the enumerators, which then captures no audio.
    return node::AudioMode::None;
}

// Logs a refusal and returns normally, so one refused command does not hold back those after it.
void send_startup(AppState& state, node::NodeCommand command, const char* warning) {
    if (auto sent = send_node_command(state.engine, std::move(command)); !sent) {
        bridge_log().warn(warning, sys::field("kind", node_error_log_name(sent.error())));
    }
}

}  // namespace

std::string EngineStartError::text() const {
    switch (kind) {
        case Kind::RuntimeFailed:
            return "network runtime: " + detail;
        case Kind::EndpointFailed:
            return "network endpoint could not start";
        case Kind::MediaHostFailed:
            return detail;
        case Kind::EngineFailed:
            return "the streaming engine could not start";
    }
    return "the streaming engine could not start";
}

node::SideTasks engine_sides() {
    return node::viewer::with_viewer_side(node::streamer::streamer_side_tasks());
}

p2p::Task<std::vector<p2p::SocketAddr>> relay_stun_servers(const std::vector<std::string>& relay_urls,
                                                           std::shared_ptr<p2p::Resolver> resolver,
                                                           std::uint16_t port) {
    std::vector<p2p::SocketAddr> servers;
    for (const auto& url : relay_urls) {
        auto addresses = co_await resolver->resolve(transport::relay_host_name(url));
        // An unresolved host only shortens the list; if none resolves, the result is empty and the
        // bind still goes ahead.
        if (!addresses) continue;
        for (const auto& address : *addresses) {
            p2p::SocketAddr server(address, port);
            // Two relay hosts that resolve to the same address give one entry, at the place where
            // it first appeared.
            if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.push_back(server);
        }
    }
    co_return servers;
}

std::expected<LaunchedEngine, EngineStartError> launch_engine(node::NodeConfig config,
                                                              std::unique_ptr<MediaHost> media_host,
                                                              portable::IdentityKey identity_key,
                                                              std::vector<std::string> relay_urls,
                                                              LaunchOptions options) {
    using Kind = EngineStartError::Kind;
    // 1. The engine runtime.
    auto started = rt::Runtime::start("node-rt", options.clock);
    if (!started) {
        // Only the key and the media host exist at this point, so they are all there is to
        // release.
        identity_key.wipe();
        stop_media_quietly(std::move(media_host));
        return std::unexpected(EngineStartError{Kind::RuntimeFailed, rt::error_text(started.error())});
    }
    std::unique_ptr<rt::Runtime> runtime = std::move(*started);
    // The handle is used for the bind and again to spawn the engine task, after the runtime itself
    // has moved into the stop parts.
    const rt::RuntimeHandle handle = runtime->handle();

    // 2. The signer, from the secret (RFC 8032 expansion inside).
    auto signer = std::make_shared<const proto::Ed25519Signer>(identity_key.span());

    // 3 and 4. The checks, then the bind within its limit.
    auto fail_before_engine = [&](EngineStartError error) {
        // Usable only while the locals runtime and media_host still own their objects. Once they
        // have moved into parts, runtime is null and a failure has to go through shutdown_engine
        // instead.
        signer.reset();
        (void)runtime->shutdown();
        runtime.reset();
        identity_key.wipe();
        stop_media_quietly(std::move(media_host));
        return std::unexpected(std::move(error));
    };
    transport::EndpointConfig endpoint_config = engine_endpoint_config(std::move(relay_urls));
    if (!configuration_passes(endpoint_config)) return fail_before_engine({Kind::EndpointFailed, {}});
    const auto bind_limit = options.bind_limit;
    // options is copied into the coroutine because its runtime member is still needed for the
    // engine task below.
    auto bound =
        handle.block_on(bind_engine_endpoint(std::move(endpoint_config),
                                             p2p::SecretKey::from_seed(identity_key.span()), handle, options),
                        bind_limit);
    // There are two layers of result: the outer one belongs to block_on, which was given the time
    // limit, and the inner one is the bind's own. Both become EndpointFailed with no detail.
    if (!bound || !*bound) return fail_before_engine({Kind::EndpointFailed, {}});
    std::shared_ptr<transport::TransportEndpoint> endpoint = std::move(**bound);
    // The signer and the endpoint's secret key have both been made from the key by now, so this
    // copy is no longer needed.
    identity_key.wipe();

    // From here the stop parts own the runtime and the media host, so one object carries all that
    // a later failure or the exit path has to shut down.
    EngineStopParts parts;
    parts.runtime = std::move(runtime);
    parts.endpoint = endpoint;
    parts.media_host = std::move(media_host);

    // 5. The media holders, registered with the host so that its stop reaches them (a closed registry hands
    // them back; they stay with the engine).
    auto video = node::make_video_pipeline_holder();
    auto audio = node::make_audio_capture_holder();
    // Null when the engine runs without a media host; the holders are then registered nowhere and
    // the node parts below carry a null registry. It is asked of parts because media_host has just
    // been moved there.
    const node::MediaHostHandle registry = parts.media_host ? parts.media_host->registry() : nullptr;
    if (registry) {
        (void)registry->add_media_holder(video);
        (void)registry->add_media_holder(audio);
    }

    // 6. This peer's own key must decode.
    if (!proto::parse_public_key(config.own_public_key)) {
        // The signer is not among the stop parts, so it is dropped separately before they are shut
        // down.
        signer.reset();
        (void)shutdown_engine(std::move(parts));
        return std::unexpected(EngineStartError{Kind::EngineFailed, {}});
    }

    // 7 and 8. The blocking threads, the channels and the engine task.
    parts.blocking = std::make_shared<rt::BlockingPool>("node-rt-block", 4);
    node::NodeParts node_parts;
    node_parts.endpoint = endpoint;
    // Both endpoint fields share one endpoint, just as all the host fields share one registry.
    node_parts.endpoint_second = endpoint;
    node_parts.video_holder = std::move(video);
    node_parts.video_host = registry;
    node_parts.audio_holder = std::move(audio);
    node_parts.audio_host = registry;
    node_parts.host_a = registry;
    node_parts.host_b = registry;
    node_parts.host_c = registry;
    node_parts.identity = std::move(signer);
    node_parts.blocking = parts.blocking;
    auto node_start = node::make_node_start(std::move(node_parts), std::move(config));
    // The node start is split in two: its inputs go to the task on the engine thread, while its
    // handle and done go back to the caller.
    handle.spawn_detached(node::node_runtime_task(std::move(node_start.inputs), std::move(options.runtime)));

    // 9.
    LaunchedEngine launched{EngineHandle{std::move(node_start.handle), std::move(node_start.done)},
                            std::move(parts)};
    return launched;
}

// For a start given up before launch_engine took anything over. The key is wiped whether or not
// the media host stopped cleanly.
void release_engine_start_args(EngineStartArgs args, std::unique_ptr<MediaHost> media_host) {
    if (media_host) {
        MediaHost host = std::move(*media_host);
        media_host.reset();
        if (auto stopped = stop_media_host(std::move(host)); !stopped) {
            std::fprintf(stderr, "Quillmere: %s\n", stopped.error().text().c_str());
        }
    }
    args.identity_key.wipe();
}

void send_startup_settings(AppState& state, portable::settings::AudioMode audio_mode,
                           std::uint8_t game_volume) {
    send_startup(state, node::NodeCommand{node::cmd::SetAudioMode{node_audio_mode(audio_mode)}},
                 "startup audio settings not applied");
    send_startup(state, node::NodeCommand{node::cmd::SetGameVolume{game_volume}},
                 "startup audio settings not applied");
    if (!state.stores) return;
    // Held across both sends, so the two sharing values come from the same state of the settings.
    std::lock_guard lock(state.stores->mutex);
    const auto& settings = state.stores->data.settings;
    send_startup(state, node::NodeCommand{node::cmd::SetShowOnDiscord{settings.show_on_discord}},
                 "startup sharing settings not applied");
    send_startup(state, node::NodeCommand{node::cmd::SetShareStreams{settings.share_streams}},
                 "startup sharing settings not applied");
}

void start_engine(EngineStart start) {
    // 1.
    std::shared_ptr<AppState> state = start.app ? start.app->app_state() : nullptr;
    // Covers a missing application handle as well as a missing state. Nothing has been launched
    // yet, so only the arguments and the media host need releasing.
    if (!state) {
        std::fputs("Quillmere: engine start without app state\n", stderr);
        release_engine_start_args(std::move(start.args), std::move(start.media_host));
        return;
    }
    // 2.
    const auto audio_mode = start.args.audio_mode;
    const auto game_volume = start.args.game_volume;
    auto launched = launch_engine(std::move(start.args.node_config), std::move(start.media_host),
                                  std::move(start.args.identity_key), std::move(start.args.relay_urls),
                                  std::move(start.launch));
    // The key was passed on by move; wiping this object too clears whatever the move left in it,
    // on success and on failure alike.
    start.args.identity_key.wipe();
    if (!launched) {
        std::fprintf(stderr, "Quillmere: %s\n", launched.error().text().c_str());
        // launch_engine has already released what it built, so all that remains is to mark the
        // engine as unavailable.
        mark_engine_unavailable(*start.app);
        return;
    }
    EngineHandle engine = std::move(launched->handle);
    EngineStopParts parts = std::move(launched->parts);

    // 3. The event forwarder sees the events sent from now on.
    EventForwarder forwarder{
        .events = engine.node.events.subscribe(),
        .stores = state->stores,
        .sink = start.sink ? start.sink : std::make_shared<UiEventSink>(start.app),
        .copy_request = state->copy_request,
        .invite_source = [invite = engine.node.current_invite] { return invite.borrow(); },
        .copy_to_clipboard = {},
        .reinstall_crash_filter = start.reinstall_crash_filter,
        .clock = start.clock};
    // Without a clipboard copy_to_clipboard stays empty. Otherwise the closure shares ownership,
    // which keeps the clipboard alive for as long as the forwarder's thread holds it.
    if (auto clipboard = start.app->clipboard()) {
        forwarder.copy_to_clipboard = [clipboard](std::string_view link) {
            return clipboard->copy_invite(link);
        };
    }
    if (auto thread = sys::NamedThread::start(
            "bridge-events",
            [forwarder = std::move(forwarder)]() mutable { forward_node_events(std::move(forwarder)); });
        thread) {
        parts.forwarder.emplace(std::move(*thread));
    } else {
        // The start goes on without a forwarder, and parts.forwarder stays empty for the stop.
        std::fprintf(stderr, "Quillmere: event forwarder: %s\n", sys::error_text(thread.error()));
    }

    // 4. The network check's engine.
    if (auto slot = start.app->network_check_slot()) slot->put({parts.endpoint, parts.runtime->handle()});

    // 5. The stop parts.
    {
        // Declared before the lock so that it is destroyed after it: any earlier parts are
        // released with the mutex already free.
        std::optional<EngineStopParts> old;
        std::lock_guard lock(start.exit_state->engine_slot_mutex);
        old.swap(start.exit_state->engine_slot);
        start.exit_state->engine_slot.emplace(std::move(parts));
    }

    // 6. The handle, unless the exit path came first.
    if (auto refused = state->engine.store(std::move(engine)); !refused) {
        // An empty refused means that the handle was stored. The settings go first, so they have
        // been sent by the time the page hears that the engine is ready.
        send_startup_settings(*state, audio_mode, game_volume);
        emit_engine_state(*start.app, EngineState::Ready);
    } else {
        // The handle came back, so this path stops the engine itself. The mutex stays held until
        // the stop is done, which keeps anyone else who locks it away from the slot meanwhile.
        std::lock_guard lock(start.exit_state->engine_slot_mutex);
        std::optional<EngineStopParts> taken;
        // If the exit path has already emptied the slot, taken stays empty and stop_engine gets
        // the handle without parts.
        taken.swap(start.exit_state->engine_slot);
        // This shared pointer keeps the clipboard alive while stop_engine works with the raw one.
        auto clipboard = start.app->clipboard();
        for (const auto& problem : stop_engine(std::move(*refused), std::move(taken), clipboard.get())) {
            std::fprintf(stderr, "Quillmere shutdown: %s\n", problem.c_str());
        }
    }
}

}  // namespace qm::app::bridge
