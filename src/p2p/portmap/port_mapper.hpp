#pragma once
// Asks the home router to forward this endpoint's UDP port, and publishes the router's public address and
// port as one more candidate address for peers.
//
//     auto mapper = PortMapper::start(runtime, {.local_port = endpoint_port});
//     auto address = (*mapper)->address();   // rt::WatchReceiver<std::optional<SocketAddr>>
//
// Guarantees:
// - `start` returns at once: the router is asked in the background (a task on the given runtime, whose clock
//   drives the schedule; the blocking protocol calls run on a thread of the mapper's own, "portmap"). Nothing
//   waits for a router, and when none answers nothing is published.
// - `address()` holds the mapped external address while the router holds the mapping, and nothing otherwise;
//   it changes only when the address changes. `status()` tells the state, the protocol, the lease's end and
//   the last failure.
// - The mapping is renewed at half its lease; failures are retried with a doubling back-off, and after
//   `retry.attempts` consecutive failures the mapper gives up cleanly (state Unavailable, no address, no
//   more requests). See schedule.hpp for the exact rules.
// - `close()` stops the requests and removes the mapping from the router without blocking the awaiting
//   task's thread; afterwards both watches read state Closed and no address, and their senders are gone.
//   Destroying a mapper that was not closed does the same before the destructor returns, blocking the
//   calling thread meanwhile: as long as one request to the router may take (a few seconds at most, when
//   the router stopped answering). A close whose awaiting task was aborted finishes the removal on the
//   mapper's thread by itself. The mapper's runtime must still be running or already shut down, not shutting
//   down meanwhile on another thread.
// Only IPv4 is mapped (NAT-PMP and UPnP IGD forward IPv4 ports).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/portmap/error.hpp"
#include "p2p/portmap/router.hpp"
#include "p2p/portmap/schedule.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace qm::p2p::portmap {

enum class PortmapState : std::uint8_t {
    Searching = 0,    // asking, or waiting to ask again after a failure; no mapping held
    Mapped = 1,       // the router holds the mapping
    Unavailable = 2,  // gave up: no router answered, or it kept refusing
    Closed = 3,       // the mapper was destroyed
};

const char* state_name(PortmapState state) noexcept;

struct PortmapStatus {
    PortmapState state{PortmapState::Searching};
    Protocol protocol{Protocol::None};          // the protocol of the mapping held
    std::optional<SocketAddr> external;         // set exactly when Mapped
    std::optional<rt::Instant> lease_end;       // none when not Mapped, or the lease has no expiry
    std::optional<PortmapError> last_failure;   // of the latest request; none after a success
    friend bool operator==(const PortmapStatus&, const PortmapStatus&) = default;
};

struct PortMapperOptions {
    std::uint16_t local_port{0};          // the UDP port the endpoint is bound to
    std::chrono::seconds lease{3600};     // asked of the router; it may grant less
    RetryPolicy retry{};
};

class PortMapper {
  public:
    // Errors: InvalidPort (local_port 0), Closed (the runtime no longer takes work).
    static PortmapResult<std::unique_ptr<PortMapper>> start(rt::RuntimeHandle runtime, PortMapperOptions options,
                                                            std::unique_ptr<Router> router = make_system_router());
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;
    ~PortMapper();

    // Receivers that have not seen anything published yet.
    rt::WatchReceiver<std::optional<SocketAddr>> address() const;
    rt::WatchReceiver<PortmapStatus> status() const;

    // Later calls, and the destructor after it, return at once. A removal the router did not confirm still
    // ends the mapper: there is nothing more it could do.
    asio::awaitable<void> close();

    struct Core;

  private:
    PortMapper(std::shared_ptr<Core> core, rt::JoinHandle<void> task);
    std::shared_ptr<Core> core_;
    rt::JoinHandle<void> task_;
};

}  // namespace qm::p2p::portmap
