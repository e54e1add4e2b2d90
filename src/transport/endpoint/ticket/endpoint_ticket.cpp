/*
 * Turns the endpoint's current address set into the ticket that peers are given, and decides when
 * two tickets count as equal. Each direct address is filtered, assigned to one of the two lists
 * and checked there for repeats, while the relay URL is rebuilt from its parts. Repeat detection
 * and ticket equality share one address comparison, so they agree on what the same address is.
 */
#include "transport/endpoint/ticket/endpoint_ticket.hpp"

#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>

#include "proto/relay_url.hpp"
#include "proto/socket_addr.hpp"
#include "transport/endpoint/relay/relay_url.hpp"

namespace qm::transport {
namespace {

bool has_special_class(const asio::ip::address& address) {
    proto::IpAddress ip;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        ip = proto::IpAddress::v4(std::span<const std::uint8_t, 4>(b));
    } else {
        const auto b = address.to_v6().to_bytes();
        ip = proto::IpAddress::v6(std::span<const std::uint8_t, 16>(b));
    }
    return proto::ip_address_class(ip, false).has_value();
}

bool lists_equal(const std::vector<p2p::SocketAddr>& a, const std::vector<p2p::SocketAddr>& b) {
    return std::ranges::equal(a, b, same_socket_address);
}

// The ticket's form of a relay URL the address set holds, when it passes the relay URL rules.
std::optional<std::string> ticket_relay_url(const std::string& text) {
    // Only scheme, host and port are read, so everything else in the URL drops out.
    auto url = Url::parse(text);
    if (!url || url->scheme() != "https" || !url->host()) return std::nullopt;
    std::string_view host = *url->host();
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string formed = url->port() ? fmt::format("https://{}:{}/", host, *url->port())
                                     : fmt::format("https://{}/", host);
    // The rules are applied to the rebuilt text rather than the input, since the rebuilt text is
    // what a ticket would carry.
    auto valid = proto::validate_relay_url(formed);
    if (!valid) return std::nullopt;
    return std::move(*valid);
}

}  // namespace

bool same_socket_address(const p2p::SocketAddr& a, const p2p::SocketAddr& b) noexcept {
    // Families must match before the IPv6 part runs: to_v6() throws on an IPv4 address, which
    // would end the program in a noexcept function.
    if (a.address().is_v4() != b.address().is_v4() || a.port() != b.port()) return false;
    if (a.address().is_v4()) return a.address() == b.address();
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    // to_bytes() leaves out the scope, so flow information and scope are compared from the raw
    // socket structure.
    return a.address().to_v6().to_bytes() == b.address().to_v6().to_bytes() &&
           x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

bool operator==(const EndpointTicket& a, const EndpointTicket& b) noexcept {
    return a.id == b.id && lists_equal(a.public_addrs, b.public_addrs) && lists_equal(a.lan_addrs, b.lan_addrs) &&
           a.relay_url == b.relay_url;
}

EndpointTicket build_endpoint_ticket(const p2p::PeerId& id, const p2p::EndpointAddresses& addresses) {
    EndpointTicket ticket;
    ticket.id = id;
    for (const auto& address : addresses.direct) {
        // Runs before a list is chosen, otherwise a loopback address could end up among the LAN
        // addresses.
        if (address.port() == 0 || has_special_class(address.address())) continue;
        auto& list = is_global_ip(address.address()) ? ticket.public_addrs : ticket.lan_addrs;
        // Searching the chosen list is enough, because equal addresses are sorted into the same
        // list.
        if (std::ranges::any_of(list, [&](const p2p::SocketAddr& a) { return same_socket_address(a, address); }))
            continue;
        // Checked after the repeat test; a 17th public address is skipped, yet a LAN address after
        // it still gets in.
        if (list.size() >= kMaxTicketAddresses) continue;
        list.push_back(address);
    }
    if (addresses.relay_url) ticket.relay_url = ticket_relay_url(*addresses.relay_url);
    return ticket;
}

}  // namespace qm::transport
