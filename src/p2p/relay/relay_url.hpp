#pragma once
// Where a relay URL points: the host and port that the relay client dials. The URLs come from the relay map,
// whose entries the caller has already checked in full; this reads only what the dial needs and refuses
// anything that is not a plain https URL of a host.
//
// Accepted: "https://" (any case), then a host name, an IPv4 address or a bracketed IPv6 address, an optional
// ":port" (1..65535; 443 when absent), and optionally a path, query or fragment, which are ignored. Refused
// (nullopt): other schemes, user information, an empty host, a bad port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::p2p::relay {

struct RelayHostPort {
    std::string host;  // lower-cased; an IPv6 address without its brackets
    std::uint16_t port{443};
    friend bool operator==(const RelayHostPort&, const RelayHostPort&) = default;
};

std::optional<RelayHostPort> relay_host_port(std::string_view url);

}  // namespace qm::p2p::relay
