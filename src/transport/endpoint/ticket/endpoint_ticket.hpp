#pragma once
// How this peer can be reached: its endpoint id, its direct addresses sorted into globally routable and local
// ones, and one relay URL; the part of an invite that follows the endpoint's addresses.
//
// Guarantees of `build_endpoint_ticket` (pure, total):
// - Direct addresses keep the order the address set gives them. An address with port 0 or of a special class
//   (loopback, unspecified, multicast, link-local, ...) is left out; a globally routable one goes to
//   `public_addrs`, any other to `lan_addrs`. Neither list repeats an address or grows past 16 entries:
//   extra ones are dropped silently, and a full list does not stop the other from filling.
// - `relay_url` is "https://" + host + "/" (or with ":" + port before the "/" when the URL names a
//   non-default port), built from the first https relay URL whose text then passes the relay URL rules;
//   a user name, path, query or fragment is not carried over, and one trailing dot of the host is dropped.
//   Absent when no relay URL qualifies.
// - Two tickets are equal only when all four fields are; lists compare position by position, and IPv6
//   addresses compare their flow information and scope too.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "p2p/quic.hpp"

namespace qm::transport {

inline constexpr std::size_t kMaxTicketAddresses = 16;

struct EndpointTicket {
    p2p::PeerId id{};
    std::vector<p2p::SocketAddr> public_addrs;
    std::vector<p2p::SocketAddr> lan_addrs;
    std::optional<std::string> relay_url;

    friend bool operator==(const EndpointTicket& a, const EndpointTicket& b) noexcept;
};

// Family, address and port; for IPv6 also flow information and scope id.
bool same_socket_address(const p2p::SocketAddr& a, const p2p::SocketAddr& b) noexcept;

EndpointTicket build_endpoint_ticket(const p2p::PeerId& id, const p2p::EndpointAddresses& addresses);

}  // namespace qm::transport
