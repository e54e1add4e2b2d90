/*
 * Turns a remote address into a tagged key and hashes such keys for table lookups. `of` picks the
 * builder by the kind of address; equality and hashing then both use the tag and only the bytes
 * that count for it, so equal keys hash alike. The hashers share one keyed function and differ in
 * the domain byte they put in front.
 */
#include "transport/source_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "proto/sodium_init.hpp"

namespace qm::transport {
namespace {

const unsigned char* process_hash_key() noexcept {
    // Drawn on first use, after libsodium is initialized, and kept for the process. Hashes differ
    // between runs, so they must not be stored or sent.
    static const auto key = [] {
        proto::ensure_sodium();
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    return key.data();
}

}  // namespace

SourceKey SourceKey::ipv4(std::array<std::uint8_t, 4> address) {
    SourceKey key;
    key.tag = SourceTag::Ipv4;
    std::copy(address.begin(), address.end(), key.bytes.begin());
    return key;
}

SourceKey SourceKey::ipv6_prefix(std::span<const std::uint8_t, 16> address) {
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), address.begin())) {
        return ipv4({address[12], address[13], address[14], address[15]});
    }
    SourceKey key;
    key.tag = SourceTag::Ipv6Prefix;
    // 2001:db8:1:2::5 and 2001:db8:1:2::9 share a key, since only the first 8 bytes are kept.
    std::copy_n(address.begin(), 8, key.bytes.begin());
    return key;
}

SourceKey SourceKey::endpoint_id(const p2p::PeerId& id) {
    SourceKey key;
    key.tag = SourceTag::EndpointId;
    key.bytes = id.bytes;
    return key;
}

std::optional<SourceKey> SourceKey::of(const p2p::RemoteAddress& remote) {
    if (const auto* ip = std::get_if<p2p::SocketAddr>(&remote)) {
        const auto address = ip->address();
        if (address.is_v4()) return ipv4(address.to_v4().to_bytes());
        const auto bytes = address.to_v6().to_bytes();
        return ipv6_prefix(std::span<const std::uint8_t, 16>(bytes));
    }
    if (const auto* relay = std::get_if<p2p::RelayRemote>(&remote)) return endpoint_id(relay->claimed_id);
    return std::nullopt;
}

std::array<std::uint8_t, 6> SourceKey::prefix48() const noexcept {
    std::array<std::uint8_t, 6> prefix{};
    std::copy_n(bytes.begin(), 6, prefix.begin());
    return prefix;
}

bool operator==(const SourceKey& a, const SourceKey& b) noexcept {
    // The tags are compared first, so `a.length()` holds for both sides.
    return a.tag == b.tag && std::memcmp(a.bytes.data(), b.bytes.data(), a.length()) == 0;
}

std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes, std::uint8_t domain) noexcept {
    std::array<unsigned char, 1 + 32> input{};
    input[0] = domain;
    // Input past 32 bytes is ignored. An IPv4 key hashes 5 bytes: the domain and 4 address bytes.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 32);
    std::copy_n(bytes.begin(), n, input.begin() + 1);
    std::uint64_t out = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&out), input.data(), 1 + n, process_hash_key());
    return out;
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
    return keyed_hash(key.key_bytes(), static_cast<std::uint8_t>(key.tag));
}
// 0x10 and 0x11 lie outside the tag values 0 to 2, so a peer id hashed here differs in input from
// an EndpointId key with the same bytes.
std::size_t PeerIdHash::operator()(const p2p::PeerId& id) const noexcept { return keyed_hash(id.bytes, 0x10); }
std::size_t Prefix48Hash::operator()(const std::array<std::uint8_t, 6>& prefix) const noexcept {
    return keyed_hash(prefix, 0x11);
}

}  // namespace qm::transport
