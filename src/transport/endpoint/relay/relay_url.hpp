#pragma once
// The relay list's pure operations, shared by bind, dial, the pin table and the network check. None takes a
// lock or keeps state.
//
// - `parse_relay_url`: a relay URL text parsed whole by the standard URL rules. Errors: Context "parsing the
//   relay URL" whose cause is the parser's failure text. The list form returns all values in list order or
//   the failure of the first entry that does not parse, and then no value at all.
// - `relay_host_name`: the host by which relays are compared: the "https://" prefix (exact bytes) dropped,
//   cut before the first "/" and then before the first ":", then `normalize_host_name`. Total.
// - `normalize_host_name`: one trailing "." dropped and the ASCII capitals lowered; other bytes, non-ASCII
//   included, are copied unchanged. Total.
// - `first_relay_host`: the host of the first connected relay, else of the first relay, with a flag that
//   says whether it is connected; none for an empty list or a chosen relay without a host.
// - `is_global_ip`: whether an address is globally routable. Total.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "p2p/relay_client.hpp"
#include "transport/endpoint/relay/url.hpp"
#include "transport/error.hpp"

namespace qm::transport {

using RelayUrl = Url;

TransportResult<RelayUrl> parse_relay_url(std::string_view text);
TransportResult<std::vector<RelayUrl>> parse_relay_url(const std::vector<std::string>& list);

std::string normalize_host_name(std::string_view host);
std::string relay_host_name(std::string_view url_text);

struct FirstRelayHost {
    std::string host;  // as the parsed URL serializes it: an IPv6 literal keeps its brackets
    bool connected{false};
    friend bool operator==(const FirstRelayHost&, const FirstRelayHost&) = default;
};
std::optional<FirstRelayHost> first_relay_host(const std::vector<p2p::RelayStatus>& relays);

bool is_global_ip(const asio::ip::address& address) noexcept;

}  // namespace qm::transport
