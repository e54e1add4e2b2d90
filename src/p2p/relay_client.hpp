#pragma once
// Keeps this endpoint logged in at its home relay: the first relay of the map that accepts it. Relays are
// tried in the map's order; when the home relay's session ends, the client waits out its back-off and tries
// the map again from the start.
//
// Guarantees:
// - The status list has one entry per relay of the map, in the map's order: connecting while an attempt runs,
//   connected for the home relay, disconnected with the last failure otherwise; every change is published
//   (a latest-value channel), so watchers never miss the last state.
// - At most one session is open at a time, to the home relay.
// - close() ends the session and the attempts; the status then shows every relay disconnected.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "p2p/endpoint_options.hpp"
#include "p2p/relay/backoff.hpp"
#include "p2p/relay_connection.hpp"
#include "rt/notify.hpp"
#include "rt/watch.hpp"

namespace qm::p2p {

enum class RelayState : std::uint8_t { Connecting = 0, Connected = 1, Disconnected = 2 };

struct RelayStatus {
    std::string url;
    RelayState state{RelayState::Disconnected};
    std::optional<RelayFailure> last_failure;
    friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

struct RelayTarget {
    std::string url;
    std::string host;
    std::uint16_t port{443};
};

struct RelayClientOptions {
    std::vector<RelayTarget> relays;
    std::shared_ptr<Resolver> resolver;  // none: hosts must be address literals
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds step_timeout{10'000};
    std::chrono::milliseconds ping_interval{15'000};
    relay::Backoff backoff{};
};

// A handle on the client; dropping it closes it.
class RelayClient {
public:
    static std::unique_ptr<RelayClient> start(asio::any_io_executor executor, RelayClientOptions options,
                                              std::shared_ptr<const proto::Signer> signer);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    rt::WatchReceiver<std::vector<RelayStatus>> status() const;
    // The home relay's URL while a session is open.
    std::optional<std::string> home_relay() const;
    // The open session, if any; valid until the caller next suspends.
    RelayConnection* session() const;
    void close();

    struct Core;
    explicit RelayClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

private:
    std::shared_ptr<Core> core_;
};

}  // namespace qm::p2p
