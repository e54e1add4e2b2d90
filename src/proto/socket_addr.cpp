/*
 * Reads socket addresses from the wire and decides whether each may be used. Classification tests
 * prefixes from the top and the first match wins, so a narrow range has to stand above a wider one
 * that contains it. An empty class means the address is acceptable; a value names the reason for
 * refusal. Reading only decodes: the port, class and duplicate rules apply when check_socket_addr
 * is called with the result and the earlier addresses.
 */
#include "proto/socket_addr.hpp"

#include <algorithm>

#include "proto/reader.hpp"

namespace qm::proto {

namespace {

// True when the first `bits` bits of `bytes` equal those of `prefix`.
template <std::size_t N>
bool in_prefix(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& prefix,
               unsigned bits) noexcept {
    for (unsigned i = 0; i < bits; i += 8) {
        const unsigned take = std::min(8u, bits - i);
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
        if ((bytes[i / 8] & mask) != (prefix[i / 8] & mask)) return false;
    }
    return true;
}

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

std::optional<AddressClass> v4_class(std::span<const std::uint8_t> a, bool loopback_allowed) noexcept {
    auto in = [&](V4 prefix, unsigned bits) { return in_prefix(a, prefix, bits); };
    if (in({0, 0, 0, 0}, 32)) return AddressClass::Unspecified;
    if (in({127, 0, 0, 0}, 8)) {
        if (loopback_allowed) return std::nullopt;
        return AddressClass::Loopback;
    }
    if (in({224, 0, 0, 0}, 4)) return AddressClass::Multicast;
    if (in({255, 255, 255, 255}, 32)) return AddressClass::Broadcast;
    if (in({169, 254, 0, 0}, 16)) return AddressClass::LinkLocal;
    if (in({100, 64, 0, 0}, 10)) return AddressClass::Cgnat;
    if (in({192, 0, 2, 0}, 24) || in({198, 51, 100, 0}, 24) || in({203, 0, 113, 0}, 24)) {
        return AddressClass::Documentation;
    }
    if (in({0, 0, 0, 0}, 8)) return AddressClass::Reserved;
    if (in({198, 18, 0, 0}, 15)) return AddressClass::Benchmarking;
    if (in({240, 0, 0, 0}, 4)) return AddressClass::Reserved;
    if (in({192, 0, 0, 0}, 24) || in({192, 88, 99, 0}, 24)) return AddressClass::Reserved;
    return std::nullopt;
}

std::optional<AddressClass> v6_class(std::span<const std::uint8_t> a, bool loopback_allowed) noexcept {
    auto in = [&](V6 prefix, unsigned bits) { return in_prefix(a, prefix, bits); };
    // This and the loopback test must come before ::/96 further down, which covers both addresses.
    if (in(V6{}, 128)) return AddressClass::Unspecified;
    if (in(V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128)) {
        if (loopback_allowed) return std::nullopt;
        return AddressClass::Loopback;
    }
    if (in(V6{0xff}, 8)) return AddressClass::Multicast;
    if (in(V6{0xfe, 0x80}, 10)) return AddressClass::LinkLocal;
    if (in(V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return AddressClass::V4Mapped;
    if (in(V6{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48) || in(V6{0x00, 0x64, 0xff, 0x9b}, 96)) {
        return AddressClass::V4Embedded;
    }
    if (in(V6{0x20, 0x02}, 16) || in(V6{}, 96) || in(V6{0x20, 0x01}, 32)) return AddressClass::V4Embedded;
    if (in(V6{0x3f, 0xff}, 20)) return AddressClass::Documentation;
    if (in(V6{0x20, 0x01, 0x0d, 0xb8}, 32)) return AddressClass::Documentation;
    if (in(V6{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48)) return AddressClass::Benchmarking;
    if (in(V6{0x20, 0x01, 0x00, 0x10}, 28) || in(V6{0x20, 0x01, 0x00, 0x20}, 28))
        return AddressClass::Reserved;
    // The special ranges inside 2000::/3 are picked out above, so this test must stay below them.
    // Whatever lies outside these two blocks is refused by default.
    if (in(V6{0x20, 0x00}, 3) || in(V6{0xfc}, 7)) return std::nullopt;  // global unicast and unique local
    return AddressClass::Reserved;
}

}  // namespace

IpAddress IpAddress::v4(std::span<const std::uint8_t, 4> octets) noexcept {
    // The empty braces zero all of bytes, so the part past the four octets is the same for every
    // v4 address.
    IpAddress ip{IpFamily::V4, {}};
    std::ranges::copy(octets, ip.bytes.begin());
    return ip;
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> octets) noexcept {
    IpAddress ip{IpFamily::V6, {}};
    std::ranges::copy(octets, ip.bytes.begin());
    return ip;
}

const char* address_class_text(AddressClass cls) noexcept {
    switch (cls) {
        case AddressClass::Unspecified:
            return "unspecified";
        case AddressClass::Loopback:
            return "loopback";
        case AddressClass::Multicast:
            return "multicast";
        case AddressClass::Broadcast:
            return "broadcast";
        case AddressClass::LinkLocal:
            return "link-local";
        case AddressClass::Cgnat:
            return "cgnat";
        case AddressClass::Documentation:
            return "documentation";
        case AddressClass::Reserved:
            return "reserved";
        case AddressClass::Benchmarking:
            return "benchmarking";
        case AddressClass::V4Mapped:
            return "v4-mapped";
        case AddressClass::V4Embedded:
            return "v4-embedded";
    }
    return "reserved";
}

std::optional<AddressClass> ip_address_class(const IpAddress& ip, bool loopback_allowed) noexcept {
    return ip.is_v4() ? v4_class(ip.octets(), loopback_allowed) : v6_class(ip.octets(), loopback_allowed);
}

ProtoResult<void> check_socket_addr(const SocketAddr& addr, std::span<const SocketAddr> earlier) noexcept {
    if (addr.port == 0) return std::unexpected(ProtoError::socket_addr_rejected("port 0"));
    // Loopback is never allowed on this path. Repeats are looked for last, so a repeated address
    // of a refused class is reported by its class.
    if (auto cls = ip_address_class(addr.ip, false)) {
        return std::unexpected(ProtoError::socket_addr_rejected(address_class_text(*cls)));
    }
    if (std::ranges::find(earlier, addr) != earlier.end()) {
        return std::unexpected(ProtoError::socket_addr_rejected("duplicate"));
    }
    return {};
}

ProtoResult<SocketAddr> read_socket_addr(ByteReader& reader) {
    auto tag = reader.read_u8();
    if (!tag) return std::unexpected(tag.error());
    SocketAddr addr;
    // The tag fixes the octet count, so an address takes 1 + 4 + 2 = 7 or 1 + 16 + 2 = 19 bytes.
    // With another tag the length of what follows is unknown, so reading stops there.
    if (*tag == 4) {
        auto octets = reader.read_bytes(4);
        if (!octets) return std::unexpected(octets.error());
        addr.ip = IpAddress::v4(octets->first<4>());
    } else if (*tag == 6) {
        auto octets = reader.read_bytes(16);
        if (!octets) return std::unexpected(octets.error());
        addr.ip = IpAddress::v6(octets->first<16>());
    } else {
        return std::unexpected(ProtoError::invalid_value("address tag", *tag));
    }
    auto port = reader.read_u16();
    if (!port) return std::unexpected(port.error());
    addr.port = *port;
    return addr;
}

}  // namespace qm::proto
