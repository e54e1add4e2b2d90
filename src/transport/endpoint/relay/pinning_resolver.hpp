#pragma once
// The resolver the QUIC layer asks for relay hosts: a pinned host gets exactly its pinned addresses and a
// host that is neither pinned nor configured gets none, both without DNS traffic; a configured host is
// resolved by the system resolver on every request (its IPv4 answers, then its IPv6 ones), unpinned and
// unchecked. The pin table is consulted when the lookup is requested, before the result is awaited.
//
// Errors: a configured host whose system lookup fails in both families fails with P2pError::NoAddress (the
// layer's resolver interface has no failure of its own for it, and its relay client treats any failure as
// no address).

#include <memory>
#include <string>
#include <vector>

#include "p2p/endpoint_options.hpp"
#include "transport/endpoint/relay/pin_table.hpp"

namespace qm::transport {

class PinningResolver final : public p2p::Resolver {
  public:
    PinningResolver(std::shared_ptr<RelayHostResolver> system, std::shared_ptr<PinTable> table)
        : system_(std::move(system)), table_(std::move(table)) {}

    p2p::Task<p2p::P2pResult<std::vector<asio::ip::address>>> resolve(std::string host) override;

    const std::shared_ptr<PinTable>& table() const noexcept { return table_; }

  private:
    friend std::string describe(const PinningResolver& resolver);
    std::shared_ptr<RelayHostResolver> system_;
    std::shared_ptr<PinTable> table_;
};

// "PinningResolver { system: <resolver>, table: PinTable { ... } }", for logs.
std::string describe(const PinningResolver& resolver);

}  // namespace qm::transport
