#pragma once
// A ticket is everything a viewer needs to reach a streamer: its key, the live stream's token, an expiry,
// an optional use limit, relay and name, and up to six direct addresses. Its binary form is at most 369 bytes
// and travels inside invite texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.hpp"
#include "proto/ids.hpp"
#include "proto/reader.hpp"
#include "proto/socket_addr.hpp"
#include "proto/writer.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

inline constexpr std::uint8_t kTicketVersion = 1;
inline constexpr std::size_t kMaxTicketBytes = 369;
inline constexpr std::size_t kMaxTicketAddrs = 6;
inline constexpr std::size_t kMaxTicketNameBytes = 64;
// A ticket stays usable this long after it expires, to absorb clock differences between the two PCs.
inline constexpr std::uint64_t kTicketExpiryGraceSeconds = 300;
// The furthest into the future a ticket may expire: 7 days and 300 seconds.
inline constexpr std::uint64_t kMaxTicketLifetimeSeconds = 7 * 24 * 3600 + 300;

struct Ticket {
    PeerId peer_id;
    std::optional<VerifyingKey> verifying_key;  // set by decode_ticket
    StreamToken stream_token;
    std::uint64_t expires_at{0};  // seconds since 1970-01-01 UTC
    std::uint16_t use_limit{0};   // 0 = no limit
    std::optional<std::string> relay_url;
    std::optional<std::string> name;
    std::vector<SocketAddr> addrs;

    // The decoded key follows from peer_id, so it takes no part in equality.
    friend bool operator==(const Ticket& a, const Ticket& b) {
        return a.peer_id == b.peer_id && a.stream_token == b.stream_token && a.expires_at == b.expires_at &&
               a.use_limit == b.use_limit && a.relay_url == b.relay_url && a.name == b.name &&
               a.addrs == b.addrs;
    }
};

// The binary form. The encoder checks lengths and counts only; the decoder applies the relay URL, address
// and name rules.
ProtoResult<ZeroizingBytes> encode_ticket(const Ticket& ticket);

// `now` is in seconds since 1970-01-01 UTC (the largest u64 when the clock reads before 1970). The caller
// owns `bytes` and wipes them.
ProtoResult<Ticket> decode_ticket(std::span<const std::uint8_t> bytes, std::uint64_t now);

// One length byte and the text when 1 <= length <= maximum (and below 256); otherwise kind 2 with the length
// and `field`, and nothing is written.
template <class Buffer>
ProtoResult<void> write_short_text(BasicByteWriter<Buffer>& out, std::string_view text, const char* field,
                                   std::size_t maximum) {
    if (text.empty() || text.size() > maximum || text.size() > 255) {
        return std::unexpected(ProtoError::length_out_of_range(text.size(), field));
    }
    return out.put_short_text(text, maximum, field);
}

// The decoder's field readers, each taking from the front of `reader`.
ProtoResult<std::string> read_relay_url(ByteReader& reader);
ProtoResult<std::string_view> read_ticket_name(ByteReader& reader);
ProtoResult<std::vector<SocketAddr>> read_ticket_addrs(ByteReader& reader);

}  // namespace qm::proto
