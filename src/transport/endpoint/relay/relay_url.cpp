/*
 * Gives the endpoint code one way to parse relay URLs, normalize and compare their hosts, pick a
 * relay to report and judge whether an address is globally routable. The address test unwraps
 * IPv4-mapped, NAT64 and 6to4 addresses and applies the IPv4 rules to the address inside.
 */
#include "transport/endpoint/relay/relay_url.hpp"

#include <algorithm>
#include <array>

#include "proto/relay_url.hpp"

namespace qm::transport {
namespace {

bool is_global_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

bool is_global_v6(const std::array<unsigned char, 16>& o) noexcept {
    std::array<std::uint16_t, 8> s{};
    for (std::size_t i = 0; i < 8; ++i) s[i] = static_cast<std::uint16_t>(o[2 * i] << 8 | o[2 * i + 1]);
    const bool s2_to_s4_zero = s[2] == 0 && s[3] == 0 && s[4] == 0;
    if (s[0] == 0 && s[1] == 0 && s2_to_s4_zero && s[5] == 0xffff) return is_global_v4(o[12], o[13], o[14]);
    if (s[0] == 0x0064 && s[1] == 0xff9b && s2_to_s4_zero && s[5] == 0)
        return is_global_v4(o[12], o[13], o[14]);
    if (s[0] == 0x2002) return is_global_v4(o[2], o[3], o[4]);
    // Only 2000::/3 goes on, which drops loopback, unique local, link-local and multicast
    // addresses at once.
    if (o[0] < 0x20 || o[0] > 0x3f) return false;
    if (s[0] == 0x3fff && s[1] < 0x1000) return false;
    if (s[0] == 0x2001) {
        if (s[1] == 0 || s[1] == 0x0db8) return false;
        if (s[1] == 0x0002 && s[2] == 0) return false;
        // Covers two adjacent /28 blocks, 2001:10:: and 2001:20::.
        if (s[1] >= 0x0010 && s[1] <= 0x002f) return false;
    }
    return true;
}

}  // namespace

TransportResult<RelayUrl> parse_relay_url(std::string_view text) {
    auto url = Url::parse(text);
    if (!url)
        return std::unexpected(
            TransportError::context(kParsingRelayUrl, std::string(url_error_text(url.error()))));
    return std::move(*url);
}

TransportResult<std::vector<RelayUrl>> parse_relay_url(const std::vector<std::string>& list) {
    std::vector<RelayUrl> values;
    values.reserve(list.size());
    for (const auto& text : list) {
        auto url = parse_relay_url(text);
        if (!url) return std::unexpected(std::move(url.error()));
        values.push_back(std::move(*url));
    }
    return values;
}

std::string normalize_host_name(std::string_view host) {
    // A single dot is removed, so "Relay.Example." becomes "relay.example" but "a.." keeps one.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string relay_host_name(std::string_view url_text) {
    return normalize_host_name(proto::relay_url_host(url_text));
}

std::optional<FirstRelayHost> first_relay_host(const std::vector<p2p::RelayStatus>& relays) {
    if (relays.empty()) return std::nullopt;
    auto chosen = std::ranges::find(relays, p2p::RelayState::Connected, &p2p::RelayStatus::state);
    // With no relay connected the first one listed stands in, and the returned flag is then false.
    if (chosen == relays.end()) chosen = relays.begin();
    auto url = Url::parse(chosen->url);
    if (!url || !url->host()) return std::nullopt;
    return FirstRelayHost{std::string(*url->host()), chosen->state == p2p::RelayState::Connected};
}

bool is_global_ip(const asio::ip::address& address) noexcept {
    if (address.is_v4()) {
        const auto o = address.to_v4().to_bytes();
        return is_global_v4(o[0], o[1], o[2]);
    }
    return is_global_v6(address.to_v6().to_bytes());
}

}  // namespace qm::transport
