#pragma once
// The admission key of an incoming attempt's source.
//
// Tag 0: an IPv4 address (also the IPv4 address inside an IPv4-mapped IPv6 address), 4 bytes.
// Tag 1: the /64 prefix of any other IPv6 address, 8 bytes; its first 6 bytes are the /48 prefix.
// Tag 2: a relayed peer's endpoint id, 32 bytes.
// The port never takes part. Equality and hashing cover the tag and that tag's bytes only; the hash is
// SipHash keyed with random bytes drawn once per process, so a remote party cannot aim at collisions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "p2p/quic.hpp"

namespace qm::transport {

enum class SourceTag : std::uint8_t { Ipv4 = 0, Ipv6Prefix = 1, EndpointId = 2 };

struct SourceKey {
    SourceTag tag{SourceTag::Ipv4};
    std::array<std::uint8_t, 32> bytes{};  // only the tag's length counts; the rest stays zero

    static SourceKey ipv4(std::array<std::uint8_t, 4> address);
    static SourceKey ipv6_prefix(std::span<const std::uint8_t, 16> address);
    static SourceKey endpoint_id(const p2p::PeerId& id);
    // The key of an attempt's remote address; none for an address of another kind.
    static std::optional<SourceKey> of(const p2p::RemoteAddress& remote);

    std::size_t length() const noexcept { return tag == SourceTag::Ipv4 ? 4 : tag == SourceTag::Ipv6Prefix ? 8 : 32; }
    std::span<const std::uint8_t> key_bytes() const noexcept { return {bytes.data(), length()}; }
    // The /48 prefix of a tag-1 key.
    std::array<std::uint8_t, 6> prefix48() const noexcept;

    friend bool operator==(const SourceKey& a, const SourceKey& b) noexcept;
};

// Keyed hashing for the admission tables.
std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes, std::uint8_t domain) noexcept;

struct SourceKeyHash {
    std::size_t operator()(const SourceKey& key) const noexcept;
};
struct PeerIdHash {
    std::size_t operator()(const p2p::PeerId& id) const noexcept;
};
struct Prefix48Hash {
    std::size_t operator()(const std::array<std::uint8_t, 6>& prefix) const noexcept;
};

}  // namespace qm::transport
