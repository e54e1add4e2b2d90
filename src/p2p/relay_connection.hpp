#pragma once
// One logged-in session with a relay server: TLS to the relay's host (its certificate verified), the HTTP
// upgrade, the signed login, then QUIC packets to and from other clients by key.
//
// Guarantees:
// - connect() returns only a session the relay accepted; every failure names its step (RelayFailure).
// - Packets received name their sender's key as the relay verified it at that sender's login.
// - send() never blocks and never waits: it queues up to kSendQueueBytes and drops the packet (false) beyond,
//   as a congested UDP socket would. One writer coroutine drains the queue.
// - A ping goes out after `ping_interval` without traffic; a session that hears nothing from the relay for
//   three intervals is closed (TimedOut).
// - Everything runs on the executor it was connected on.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "p2p/relay/frame.hpp"
#include "proto/ids.hpp"
#include "proto/signer.hpp"
#include "rt/notify.hpp"

namespace qm::p2p {

class TlsStream;

enum class RelayFailure : std::uint8_t {
    Resolve = 0,        // the host gave no address
    Connect = 1,        // no TCP connection to any address
    Tls = 2,            // the TLS handshake failed, the certificate or its name among the reasons
    Upgrade = 3,        // the server did not switch to the relay protocol
    LoginRefused = 4,   // the relay refused the login
    Protocol = 5,       // the relay broke the protocol
    TimedOut = 6,       // a step took too long, or the relay went silent
    Closed = 7,         // the connection ended
    Credentials = 8,    // the CA file could not be loaded
};

const char* relay_failure_text(RelayFailure failure) noexcept;

struct RelayDialOptions {
    std::string host;  // checked against the certificate and signed into the login
    std::uint16_t port{443};
    std::vector<asio::ip::address> addresses;  // where the host is, tried in order
    std::optional<std::filesystem::path> ca_file;  // none: the system's trust store
    std::chrono::milliseconds step_timeout{10'000};
    std::chrono::milliseconds ping_interval{15'000};
};

struct RelayedPacket {
    proto::PeerId source;
    std::vector<std::uint8_t> packet;
};

// A handle on one session; dropping it closes the session.
class RelayConnection {
public:
    static constexpr std::size_t kSendQueueBytes = 1 << 20;
    static constexpr std::size_t kReceiveQueuePackets = 4096;  // the newest dropped beyond

    // Dials, verifies, upgrades and logs in with `signer`'s key.
    static asio::awaitable<std::expected<std::unique_ptr<RelayConnection>, RelayFailure>> connect(
        RelayDialOptions options, std::shared_ptr<const proto::Signer> signer);

    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    // Queues one packet for `destination`; false when the session is closed, the packet is out of bounds or the
    // queue is full.
    bool send(const proto::PeerId& destination, std::span<const std::uint8_t> packet);

    // The next packet from another client; the failure once the session ended (and ever after).
    asio::awaitable<std::expected<RelayedPacket, RelayFailure>> receive();

    // Keys the relay said it holds no client for, since the last call.
    std::vector<proto::PeerId> take_unknown_peers();

    // Why the session ended, once it did.
    std::optional<RelayFailure> failure() const noexcept;
    // Set once the session ended: a select source that stays ready.
    rt::Event& end_signal() noexcept;
    void close();

    struct Core;
    explicit RelayConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

private:
    std::shared_ptr<Core> core_;
};

}  // namespace qm::p2p
