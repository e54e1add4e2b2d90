#pragma once
// Which relay hosts the QUIC layer may resolve, and to what. A custom relay that a dial found to have only
// globally routable addresses is pinned to exactly those addresses; the hosts of the relay list are
// "configured" and resolved through the system on each request; any other host gets no address at all.
//
// Guarantees:
// - `configured` is fixed at construction; `pins` holds at most kMaxPins entries, oldest first, no two for
//   the same host, and an entry never changes once added. When both lists hold a host, the pin decides.
// - One mutex guards both scans of a lookup and the check-then-insert of a pin; it is never held across a
//   wait, so two dials that pin the same host leave exactly one entry, the first one's.
// - `pin_relay_host` leaves the table unchanged on each of its failures: the resolver's error unchanged
//   (Context "resolving the relay host"), NoAddress for an empty answer, RelayNotGlobal when any address
//   is not globally routable. A host already pinned is not resolved again.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "p2p/quic.hpp"
#include "transport/error.hpp"

namespace qm::transport {

inline constexpr std::size_t kMaxPins = 8;

using AddressList = std::vector<asio::ip::address>;

struct PinEntry {
    std::string host;                              // normal form
    std::shared_ptr<const AddressList> addresses;  // never empty, every address global; IPv4 first
};

struct Pinned {
    std::shared_ptr<const AddressList> addresses;
};
struct Configured {};
struct NotConfigured {};
using PinLookup = std::variant<Pinned, Configured, NotConfigured>;

class PinTable {
  public:
    // The relay host name of each relay list entry, in list order.
    explicit PinTable(const std::vector<std::string>& relay_list);

    PinLookup lookup(std::string_view host) const;
    // Adds {host, addresses} unless the host is pinned by now; evicts the oldest pin when full.
    void insert(std::string host, std::shared_ptr<const AddressList> addresses);

    const std::vector<std::string>& configured() const noexcept { return configured_; }
    std::vector<PinEntry> pins() const;

  private:
    std::vector<std::string> configured_;
    mutable std::mutex mutex_;
    std::deque<PinEntry> pins_;
};

std::shared_ptr<PinTable> build_pin_table(const std::vector<std::string>& relay_list);

PinLookup lookup_pinned_host(const PinTable& table, std::string_view host);

// The system's joint IPv4 and IPv6 lookup of a relay host (IPv4 answers first), as the pin table needs it.
class RelayHostResolver {
  public:
    virtual ~RelayHostResolver() = default;
    virtual p2p::Task<TransportResult<AddressList>> resolve_relay_host(std::string host) = 0;
};

p2p::Task<TransportResult<void>> pin_relay_host(std::shared_ptr<PinTable> table,
                                                std::shared_ptr<RelayHostResolver> system,
                                                std::string relay_url);

// "PinTable { configured: [a, b], pins: [(host, [address, ...]), ...] }", for logs.
std::string describe(const PinTable& table);

}  // namespace qm::transport
