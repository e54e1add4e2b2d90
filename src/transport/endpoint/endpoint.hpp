#pragma once
// The engine's one QUIC endpoint: its configuration, handle and shared state, and the calls on it.
//
// - bind_endpoint checks the configuration, binds through the p2p layer with the identity key and the one
//   protocol "quillmere/media/1", and spawns the accept loop on the runtime it is awaited on.
//   Errors: InvalidConfig (group endpoint, key "relay_urls", when more than 8 relays; group quic or
//   admission with the first key out of range); Context "parsing the relay URL", "configuring the idle
//   timeout", "configuring the socket address", "binding the endpoint". A failure leaves nothing bound and
//   no task running. Bind also installs the pinning resolver for relay hosts, fills the ticket channel
//   with the endpoint's first ticket and spawns the ticket refresh task.
// - dial_peer makes one attempt within the handshake limit and checks the answering peer's key and
//   protocol. A relay is used when its host is on the relay list or is the host the user consented to;
//   hosts are compared lower-cased and without one trailing dot, so the consent may be given as the host
//   or as a whole URL. Errors: RelayNotAllowed, RelayConsentMismatch, NoAddress, PeerMismatch (the key
//   or the protocol is not the dialled one, or the TLS handshake failed), Refused (the peer's endpoint
//   refused the attempt, or the handshake broke at transport level for another reason), TimedOut,
//   ClosedByPeer, Context "parsing the relay URL", "configuring the idle timeout", "starting the
//   connection", "connecting". It never retries.
// - close_endpoint closes the p2p endpoint (every connection gets code 0), waits at most 1 s for that, then
//   aborts the accept loop. It has no error.
// Everything runs on the engine's single-threaded runtime.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/endpoint_options.hpp"
#include "p2p/quic.hpp"
#include "p2p/relay_client.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "transport/admission/admission.hpp"
#include "transport/endpoint/connection_records.hpp"
#include "transport/endpoint/relay/pin_table.hpp"
#include "transport/endpoint/ticket/ticket_refresh.hpp"
#include "transport/error.hpp"
#include "transport/transport_config.hpp"
#include "transport/tuning.hpp"
#include "transport/window_controller.hpp"

namespace qm::transport {

inline constexpr std::string_view kMediaProtocol = "quillmere/media/1";
p2p::Bytes media_protocol();

struct EndpointConfig {
    QuicTuning quic{};
    std::vector<std::string> relay_urls;
    AdmissionLimits admission{};
    std::uint16_t bind_port{0};  // 0: the p2p layer's default IP binds
    // Going live takes the ticket as it stands instead of waiting up to 2 s for a relay or an address.
    bool skip_address_wait{false};
};

// How bind reaches the p2p layer: the real one over ngtcp2 unless a test binds through its fake.
using EndpointBinder = std::function<p2p::P2pResult<std::shared_ptr<p2p::Endpoint>>(p2p::EndpointOptions)>;

class EndpointShared {
  public:
    EndpointShared(EndpointConfig config, asio::any_io_executor runtime, std::shared_ptr<p2p::Endpoint> endpoint,
                   AcceptReceiver accepted);

    const EndpointConfig& config() const noexcept { return config_; }
    const asio::any_io_executor& runtime() const noexcept { return runtime_; }
    const std::shared_ptr<p2p::Endpoint>& endpoint() const noexcept { return endpoint_; }
    const p2p::PeerId& id() const noexcept { return id_; }

    // The next admitted peer (nullopt once the accept channel closed); the receiver sits behind an
    // asynchronous mutex so that one task at a time receives.
    p2p::Task<std::optional<AcceptedPeer>> next_accepted();

    // Set by bind before the endpoint is shared. The pin table and system resolver behind the p2p layer's
    // relay-host resolver; this peer's current ticket, which readers subscribe to.
    std::shared_ptr<PinTable> pin_table;
    std::shared_ptr<RelayHostResolver> system_resolver;
    TicketSender ticket;
    // The p2p layer's relay status list, for the network check; none while the layer offers none.
    std::optional<rt::WatchReceiver<std::vector<p2p::RelayStatus>>> relay_status;

  private:
    EndpointConfig config_;
    asio::any_io_executor runtime_;
    std::shared_ptr<p2p::Endpoint> endpoint_;
    p2p::PeerId id_;
    rt::AsyncMutex accepted_mutex_;
    AcceptReceiver accepted_;
};

// The accept path's shared state, held by the accept loop and every pre-authentication task.
struct Acceptor {
    CongestionChoice cc;
    TransportRole streamer_role;
    Duration handshake_limit;
    Duration auth_deadline;
    std::shared_ptr<EndpointShared> shared;
    std::shared_ptr<Admission> admission;
    AcceptSender accepted;
};

// The engine's handle. Releasing it aborts the accept loop, then releases the admission state and the
// shared state.
class TransportEndpoint {
  public:
    TransportEndpoint(std::shared_ptr<Admission> admission, std::shared_ptr<EndpointShared> shared,
                      rt::JoinHandle<void> accept_task)
        : admission_state(std::move(admission)), shared(std::move(shared)), accept_task(std::move(accept_task)) {}
    TransportEndpoint(const TransportEndpoint&) = delete;
    TransportEndpoint& operator=(const TransportEndpoint&) = delete;
    ~TransportEndpoint() {
        accept_task.abort();
        ticket_task.abort();
    }

    std::shared_ptr<Admission> admission_state;
    std::shared_ptr<EndpointShared> shared;
    rt::JoinHandle<void> accept_task;
    rt::JoinHandle<void> ticket_task;  // the ticket refresh task, when one runs
};

p2p::Task<TransportResult<std::shared_ptr<TransportEndpoint>>> bind_endpoint(EndpointConfig config,
                                                                             p2p::SecretKey key);
p2p::Task<TransportResult<std::shared_ptr<TransportEndpoint>>> bind_endpoint(EndpointConfig config,
                                                                             p2p::SecretKey key,
                                                                             EndpointBinder binder);
// With the relay hosts' system resolver given (tests name their own DNS server); the other forms build one
// from the system's DNS configuration (Context "building the resolver" when that fails).
p2p::Task<TransportResult<std::shared_ptr<TransportEndpoint>>> bind_endpoint(
    EndpointConfig config, p2p::SecretKey key, EndpointBinder binder,
    std::shared_ptr<RelayHostResolver> system_resolver);

p2p::Task<void> close_endpoint(const TransportEndpoint& endpoint);

struct DialTarget {
    std::vector<p2p::SocketAddr> direct_addresses;
    std::optional<std::string> relay_url;
    std::optional<std::string> consented_relay;  // the relay host the user agreed to (or a URL naming it)
    p2p::PeerId remote_key;
    // The caller's option byte; its negation becomes the transport configuration's flag.
    bool option{false};
};

struct DialedConnection {
    ConnHandle handle;
    ConnGuard guard;
};

p2p::Task<TransportResult<DialedConnection>> dial_peer(std::shared_ptr<EndpointShared> endpoint, DialTarget target);

}  // namespace qm::transport
