/*
 * Writes and parses the list of UDP addresses that peers exchange as a relayed packet. The decoder
 * starts with the same label test that callers can use to sort packets, so whatever it accepts
 * also passes that test. Decoding consumes the span entry by entry and gives the full list or
 * nullopt, not a partial result.
 */
#include "p2p/relay/candidates.hpp"

#include <algorithm>
#include <array>

namespace qm::p2p::relay {
namespace {

constexpr std::array<std::uint8_t, 5> kLabel = {0x00, 'Q', 'M', 'C', '1'};

}  // namespace

bool looks_like_candidates(std::span<const std::uint8_t> packet) noexcept {
    return packet.size() >= kLabel.size() && std::equal(kLabel.begin(), kLabel.end(), packet.begin());
}

std::vector<std::uint8_t> encode_candidates(std::span<const asio::ip::udp::endpoint> addresses) {
    std::vector<std::uint8_t> out(kLabel.begin(), kLabel.end());
    // Capped before the count byte is written, so that byte matches the entries that follow: 20
    // addresses give a count of 16.
    auto count = std::min(addresses.size(), kMaxCandidates);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& a = addresses[i];
        if (a.address().is_v4()) {
            out.push_back(4);
            auto bytes = a.address().to_v4().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            out.push_back(6);
            auto bytes = a.address().to_v6().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port() & 0xFF));
    }
    return out;
}

std::optional<std::vector<asio::ip::udp::endpoint>> decode_candidates(std::span<const std::uint8_t> packet) {
    // The extra byte is the count; a bare five-byte label is refused before packet[5] is read.
    if (!looks_like_candidates(packet) || packet.size() < kLabel.size() + 1) return std::nullopt;
    std::size_t count = packet[kLabel.size()];
    if (count > kMaxCandidates) return std::nullopt;
    auto rest = packet.subspan(kLabel.size() + 1);
    std::vector<asio::ip::udp::endpoint> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (rest.empty()) return std::nullopt;
        std::size_t length = rest[0] == 4 ? 4 : rest[0] == 6 ? 16 : 0;
        // An entry takes 7 bytes for IPv4 and 19 for IPv6. This check covers every read below, up
        // to rest[2 + length].
        if (length == 0 || rest.size() < 1 + length + 2) return std::nullopt;
        asio::ip::address address;
        if (length == 4) {
            asio::ip::address_v4::bytes_type b;
            std::copy_n(rest.begin() + 1, 4, b.begin());
            address = asio::ip::address_v4(b);
        } else {
            asio::ip::address_v6::bytes_type b;
            std::copy_n(rest.begin() + 1, 16, b.begin());
            address = asio::ip::address_v6(b);
        }
        // Bytes 0x1F 0x90 give 0x1F90, port 8080.
        auto port = static_cast<std::uint16_t>((rest[1 + length] << 8) | rest[2 + length]);
        if (port == 0) return std::nullopt;
        out.emplace_back(address, port);
        rest = rest.subspan(1 + length + 2);
    }
    if (!rest.empty()) return std::nullopt;
    return out;
}

}  // namespace qm::p2p::relay
