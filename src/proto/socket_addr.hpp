#pragma once
// Socket addresses that peers hand us, and the rules a direct address must pass before anything dials it:
// a non-zero port, an address outside the special-purpose ranges, and no repeat within one list.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/error.hpp"
#include "proto/reader.hpp"
#include "proto/writer.hpp"

namespace qm::proto {

enum class IpFamily : std::uint8_t { V4 = 4, V6 = 6 };

struct IpAddress {
    IpFamily family{IpFamily::V4};
    std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
        return {IpFamily::V4, {a, b, c, d}};
    }
    static IpAddress v4(std::span<const std::uint8_t, 4> octets) noexcept;
    static IpAddress v6(std::span<const std::uint8_t, 16> octets) noexcept;

    bool is_v4() const noexcept { return family == IpFamily::V4; }
    std::span<const std::uint8_t> octets() const noexcept {
        return std::span<const std::uint8_t>(bytes).first(is_v4() ? 4 : 16);
    }
    friend bool operator==(const IpAddress& a, const IpAddress& b) noexcept {
        return a.family == b.family && std::ranges::equal(a.octets(), b.octets());
    }
};

// An IPv4 address and port, or an IPv6 address, port, flow information and scope identifier.
struct SocketAddr {
    IpAddress ip;
    std::uint16_t port{0};
    std::uint32_t flow_info{0};  // IPv6 only
    std::uint32_t scope_id{0};   // IPv6 only

    friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
        if (!(a.ip == b.ip) || a.port != b.port) return false;
        return a.ip.is_v4() || (a.flow_info == b.flow_info && a.scope_id == b.scope_id);
    }
};

enum class AddressClass : std::uint8_t {
    Unspecified,
    Loopback,
    Multicast,
    Broadcast,
    LinkLocal,
    Cgnat,
    Documentation,
    Reserved,
    Benchmarking,
    V4Mapped,
    V4Embedded,
};

// The class's name, as callers see it in SocketAddrRejected: "loopback", "v4-mapped", ...
const char* address_class_text(AddressClass cls) noexcept;

// The special-purpose class of an address, or nothing for an ordinary one (private ranges included).
// With `loopback_allowed`, loopback addresses have no class either.
std::optional<AddressClass> ip_address_class(const IpAddress& ip, bool loopback_allowed) noexcept;

// Accepts `addr` as the next entry of a list whose entries so far are `earlier`; otherwise kind 21 with
// "port 0", the address class's name, or "duplicate".
ProtoResult<void> check_socket_addr(const SocketAddr& addr, std::span<const SocketAddr> earlier) noexcept;

// The wire form of a socket address: tag 4, 4 address bytes and the port, or tag 6, 16 address bytes and the
// port. IPv6 flow information and scope are not written.
template <class Buffer>
void write_socket_addr(BasicByteWriter<Buffer>& out, const SocketAddr& addr) {
    out.put_u8(static_cast<std::uint8_t>(addr.ip.family));
    out.put_bytes(addr.ip.octets());
    out.put_u16(addr.port);
}

// Reads the form write_socket_addr writes, from the front of `reader` (IPv6 flow information and scope 0).
// Kind 0 when a field is cut, kind 3 "address tag" for a tag other than 4 or 6. No address rules apply.
ProtoResult<SocketAddr> read_socket_addr(ByteReader& reader);

}  // namespace qm::proto
