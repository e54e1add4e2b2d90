#pragma once
// The suite's private network namespace (see private_network.hpp) with what relay probes need on its
// loopback: 11.0.3.1, where a test listens on port 443; 11.0.3.2, where nobody listens; and 11.0.4.5, whose
// incoming packets an nftables rule drops, so that a connection there hangs until its limit. Nothing of
// them can leave the namespace.

#include <cstdlib>

#include <asio/ip/tcp.hpp>

#include "support/debian_tools.hpp"
#include "transport/endpoint/private_network.hpp"

namespace qm::transport::testing {

inline constexpr const char* kListeningRelay = "11.0.3.1";
inline constexpr const char* kDroppingRelay = "11.0.4.5";
inline constexpr const char* kRefusingRelay = "11.0.3.2";  // on the loopback, nobody listens
inline constexpr const char* kRelayServer = "11.0.3.3";    // a test runs the relay server here

inline bool enter_probe_network() {
    static const bool ready = [] {
        if (!enter_private_network()) return false;
        return qm::testing::debian_system(
                   "for a in 11.0.3.1 11.0.3.2 11.0.3.3 11.0.4.5; do ip addr add $a/32 dev lo || exit 1; "
                   "done && "
                   "nft add table ip qm_probe && "
                   "nft add chain ip qm_probe drop_in '{ type filter hook input priority 0; }' && "
                   "nft add rule ip qm_probe drop_in ip daddr 11.0.4.5 drop") == 0;
    }();
    return ready;
}

}  // namespace qm::transport::testing
