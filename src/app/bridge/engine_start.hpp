#pragma once
// The engine start: the body of `engine-start`, and the launch of the engine runtime, the endpoint and the
// engine task.
//
// Guarantees:
// - One engine thread, `node-rt`, runs the endpoint, its network check and the engine task; the engine's
//   media calls run on at most 4 blocking threads beside it.
// - The checks come before anything binds: more than 8 relay URLs, or a transport or admission record out
//   of range, fail with EndpointFailed. The bind itself gets 5 s on the engine runtime's clock.
// - The endpoint asks the router for a port mapping and asks each relay host (resolved through the relay
//   list's pinned resolver) for this peer's outside address on the relays' STUN port, so that a peer behind
//   a NAT publishes its mapped and reflexive addresses in its ticket.
// - On every failure what was built is released in order (the signer, the runtime, the secret copy wiped,
//   the media host stopped; WARN "media stop" {problem} when the host does not stop); a failure after the
//   bind closes the endpoint again first. Nothing is retried.
// - `start_engine` stores the handle before it sends the start-up settings (each refusal one WARN with the
//   refused kind, the next still sent) and before "ready" goes to the page. When the exit path has taken the
//   slot first, the new engine is stopped at once under the stop-parts lock and no state is sent.
// - Failure lines on standard error: "Quillmere: engine start without app state", "Quillmere: <error>",
//   "Quillmere: event forwarder: <error>", "Quillmere shutdown: <problem>".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/engine_parts.hpp"
#include "app/bridge/engine_state.hpp"
#include "app/bridge/notices.hpp"
#include "app/engine_start_args.hpp"
#include "app/instance_shared.hpp"
#include "node/runtime.hpp"
#include "transport/endpoint/relay/pin_table.hpp"

namespace qm::app::bridge {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kRelayStunPort = 7842;

struct EngineStartError {
    enum class Kind : std::uint8_t { RuntimeFailed, EndpointFailed, MediaHostFailed, EngineFailed };
    Kind kind;
    std::string detail;  // RuntimeFailed: the system's text; MediaHostFailed: the media host's text
    // "network runtime: <detail>", "network endpoint could not start", <detail>, "the streaming engine could
    // not start"
    std::string text() const;
};

// The engine's sides as the program runs them: the streamer task and the viewer task, each with its own
// media, playback and network parts.
node::SideTasks engine_sides();

struct LaunchOptions {
    std::shared_ptr<rt::Clock> clock;  // the engine runtime's clock; none: the real one
    // The p2p layer's bind on the engine runtime; empty: the real QUIC layer, with STUN and port mapping.
    std::function<transport::EndpointBinder(const rt::RuntimeHandle&, std::vector<p2p::SocketAddr> stun)>
        binder;
    // The relay hosts' resolver; none: the system's DNS.
    std::shared_ptr<transport::RelayHostResolver> resolver;
    node::RuntimeOptions runtime{.sides = engine_sides()};  // the engine task's sides; tests pass doubles
    // The real bind asks the router for a port mapping; tests of the stop's limits leave it off, since a
    // router request in flight holds the endpoint's release (see the README's known limits).
    bool port_mapping{true};
    std::chrono::nanoseconds bind_limit{5s};
    std::uint16_t stun_port{kRelayStunPort};
};

struct LaunchedEngine {
    EngineHandle handle;
    EngineStopParts parts;  // no forwarder yet
};

std::expected<LaunchedEngine, EngineStartError> launch_engine(node::NodeConfig config,
                                                              std::unique_ptr<MediaHost> media_host,
                                                              portable::IdentityKey identity_key,
                                                              std::vector<std::string> relay_urls,
                                                              LaunchOptions options = {});

// The STUN servers of a relay list: each relay host's addresses through `resolver` at `port`, in list order,
// without repeats. A host that does not resolve is left out.
p2p::Task<std::vector<p2p::SocketAddr>> relay_stun_servers(const std::vector<std::string>& relay_urls,
                                                           std::shared_ptr<p2p::Resolver> resolver,
                                                           std::uint16_t port);

// Stops the media host (a failure is "Quillmere: <text>" on standard error) and wipes the key.
void release_engine_start_args(EngineStartArgs args, std::unique_ptr<MediaHost> media_host);

// The start-up settings sent once the handle is stored: the audio mode and game volume of the start
// arguments, then the two sharing settings from the stores. A refused command is one WARN ("startup audio
// settings not applied" or "startup sharing settings not applied", with the refused kind); the next is
// still sent, and the start goes on to "ready" whatever they answer.
void send_startup_settings(AppState& state, portable::settings::AudioMode audio_mode,
                           std::uint8_t game_volume);

// The closure of `engine-start`.
struct EngineStart {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<UiEventSink> sink;
    std::shared_ptr<ExitState> exit_state;  // its engine slot is the stop parts' slot
    EngineStartArgs args;
    std::unique_ptr<MediaHost> media_host;
    LaunchOptions launch;
    std::function<bool()> reinstall_crash_filter;         // for the forwarder
    std::shared_ptr<rt::Clock> clock = rt::real_clock();  // the forwarder's clock
};

void start_engine(EngineStart start);

}  // namespace qm::app::bridge
