#pragma once
// NAT-PMP (RFC 6886) through libnatpmp: asks the default gateway (or a given one) on UDP port 5351.
//
// Each request waits at most `answer_limit` for an answer (libnatpmp sends again after 250 ms, 500 ms,
// 1 s, ...). Datagrams that are too short, of another kind or version, or a mapping of another internal port
// are dropped and waiting goes on; when only such datagrams came, the request fails with BadAnswer rather
// than NoRouter. A host without a default gateway, or a gateway that refuses datagrams to its NAT-PMP port,
// fails at once with NoRouter. A mapping answer must carry a non-zero external port and lifetime.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/ip/address_v4.hpp>

#include "p2p/portmap/router.hpp"

namespace qm::p2p::portmap {

struct NatPmpOptions {
    std::optional<asio::ip::address_v4> gateway;  // none: the default route's gateway
    std::chrono::milliseconds answer_limit{2000};
};

class NatPmpRouter final : public Router {
  public:
    explicit NatPmpRouter(NatPmpOptions options = {});
    ~NatPmpRouter() override;

    // Errors: NoRouter (no gateway, or no answer in time), Refused (a NAT-PMP result code other than
    // success), BadAnswer, Network.
    PortmapResult<Lease> map(std::uint16_t local_port, std::chrono::seconds lifetime) override;
    // Asks the gateway that made the mapping to drop it (lifetime 0). Errors: as map.
    PortmapResult<void> unmap() override;

  private:
    struct Mapping {
        asio::ip::address_v4 gateway;
        std::uint16_t internal_port;
        std::uint16_t external_port;
    };
    PortmapResult<Lease> request_mapping(std::uint16_t local_port, std::chrono::seconds lifetime);

    NatPmpOptions options_;
    std::optional<Mapping> mapping_;
};

}  // namespace qm::p2p::portmap
