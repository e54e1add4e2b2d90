#pragma once
// The system's DNS resolver for relay hosts: c-ares, driven by the runtime's executor, configured from the
// operating system (resolv.conf and the hosts file) unless a caller names its servers.
//
// Guarantees of `resolve_relay_host`:
// - The host text is looked up unchanged: IPv4 (A) and IPv6 (AAAA) at the same time, each bounded by 3 s on
//   the runtime's clock; a family without an answer by then counts as failed, and a later answer is ignored.
// - Both families answered: the IPv4 addresses in answer order, then the IPv6 ones in theirs. One answered:
//   its addresses alone. Neither: Context "resolving the relay host", whose cause names both failures.
// - Records that name another host than the one asked (or its aliases), and answers that are cut short or
//   malformed, give no address: the family fails or answers with what was valid.
// - A caller that abandons the call abandons both lookups; their late answers go nowhere.
// - Everything runs on the executor given at creation; nothing here is thread-safe.
//
// Errors of `create`: Context "building the resolver" with c-ares's text, when a channel cannot be made or
// the servers named are not "address:port" entries.

#include <chrono>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "transport/endpoint/relay/pin_table.hpp"

namespace qm::transport {

inline constexpr std::chrono::seconds kRelayLookupLimit{3};
inline constexpr std::string_view kBuildingResolver = "building the resolver";

struct SystemResolverOptions {
    // Empty: the system's DNS configuration. Otherwise servers as "address:port" entries separated by commas
    // (IPv6 addresses in brackets), in place of the system's.
    std::string servers;
};

class SystemResolver final : public RelayHostResolver {
  public:
    static TransportResult<std::shared_ptr<SystemResolver>> create(asio::any_io_executor executor,
                                                                   SystemResolverOptions options = {});
    ~SystemResolver() override;
    SystemResolver(const SystemResolver&) = delete;
    SystemResolver& operator=(const SystemResolver&) = delete;

    p2p::Task<TransportResult<AddressList>> resolve_relay_host(std::string host) override;

    struct Core;
    explicit SystemResolver(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace qm::transport
