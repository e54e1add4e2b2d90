/*
 * Turns a Ticket into its binary form and back. The layout is sequential: version, peer id, stream
 * token, expiry, a flags byte, the optional fields in the order use limit, relay url and name, and
 * last a counted address list. encode_ticket writes it into wiping storage, and decode_ticket
 * walks the same order with one ByteReader that it lends to the field readers, so the two must
 * change together. Decoding settles the structure before it looks at the key and the clock, and
 * the first failure ends it.
 */
#include "proto/ticket.hpp"

#include "proto/reader.hpp"
#include "proto/relay_url.hpp"
#include "proto/text/sanitize.hpp"
#include "proto/utf8.hpp"

namespace qm::proto {

namespace {

constexpr std::uint8_t kFlagUseLimit = 1;
constexpr std::uint8_t kFlagRelayUrl = 2;
constexpr std::uint8_t kFlagName = 4;
// A bit outside this mask makes the decoder refuse the ticket, since it could not tell how many
// bytes such a field takes.
constexpr std::uint8_t kKnownFlags = kFlagUseLimit | kFlagRelayUrl | kFlagName;

// A length byte of 1..limit and that many bytes, as a view.
ProtoResult<std::string_view> read_bounded_text(ByteReader& reader, std::size_t limit, const char* field) {
    auto length = reader.read_u8();
    if (!length) return std::unexpected(length.error());
    // Zero is refused because a missing field is expressed by its flag; write_short_text refuses
    // empty text in the same way.
    if (*length == 0 || *length > limit)
        return std::unexpected(ProtoError::length_out_of_range(*length, field));
    auto bytes = reader.read_bytes(*length);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

bool is_expired(std::uint64_t expires_at, std::uint64_t now) noexcept {
    // The first comparison keeps the unsigned subtraction from wrapping while the expiry is still
    // ahead. With expires_at 1000 a ticket passes at now 1299 and is expired at 1300.
    return now >= expires_at && now - expires_at >= kTicketExpiryGraceSeconds;
}

bool expires_too_far(std::uint64_t expires_at, std::uint64_t now) noexcept {
    // The maximum itself is still allowed: 605,100 seconds ahead passes, 605,101 does not.
    return expires_at >= now && expires_at - now > kMaxTicketLifetimeSeconds;
}

}  // namespace

ProtoResult<ZeroizingBytes> encode_ticket(const Ticket& ticket) {
    // Tested before anything is written; it also makes the later narrowing of the count to one
    // byte lossless.
    if (ticket.addrs.size() > kMaxTicketAddrs) {
        return std::unexpected(ProtoError::length_out_of_range(ticket.addrs.size(), "ticket addrs"));
    }
    ZeroizingBytes bytes;
    ZeroizingWriter out(bytes, kMaxTicketBytes);
    out.put_u8(kTicketVersion);
    out.put_bytes(ticket.peer_id.bytes);
    out.put_bytes(ticket.stream_token.bytes);
    out.put_u64(ticket.expires_at);
    // The flags come from the same conditions that guard the writes below. If the two drift apart,
    // the decoder reads the wrong field. A ticket with a use limit and a name gets 1 | 4 = 5.
    std::uint8_t flags = 0;
    if (ticket.use_limit != 0) flags |= kFlagUseLimit;
    if (ticket.relay_url) flags |= kFlagRelayUrl;
    if (ticket.name) flags |= kFlagName;
    out.put_u8(flags);
    if (ticket.use_limit != 0) out.put_u16(ticket.use_limit);
    if (ticket.relay_url) {
        if (auto written = write_short_text(out, *ticket.relay_url, "relay url", kMaxRelayUrlBytes);
            !written) {
            return std::unexpected(written.error());
        }
    }
    if (ticket.name) {
        if (auto written = write_short_text(out, *ticket.name, "ticket name", kMaxTicketNameBytes);
            !written) {
            return std::unexpected(written.error());
        }
    }
    out.put_u8(static_cast<std::uint8_t>(ticket.addrs.size()));
    for (const SocketAddr& addr : ticket.addrs) write_socket_addr(out, addr);
    return bytes;
}

ProtoResult<std::string> read_relay_url(ByteReader& reader) {
    auto text = read_bounded_text(reader, kMaxRelayUrlBytes, "relay url");
    if (!text) return std::unexpected(text.error());
    // Badly encoded text is reported as a rejected host, not as a UTF-8 error like the one
    // read_ticket_name gives.
    if (!is_valid_utf8(*text)) return std::unexpected(ProtoError::relay_url_rejected("host"));
    return validate_relay_url(*text);
}

ProtoResult<std::string_view> read_ticket_name(ByteReader& reader) {
    auto text = read_bounded_text(reader, kMaxTicketNameBytes, "ticket name");
    if (!text) return text;
    if (auto bad = first_invalid_utf8(*text))
        return std::unexpected(ProtoError::invalid_utf8("ticket name", *bad));
    return text;
}

ProtoResult<std::vector<SocketAddr>> read_ticket_addrs(ByteReader& reader) {
    auto count = reader.read_u8();
    if (!count) return std::unexpected(count.error());
    if (*count > kMaxTicketAddrs)
        return std::unexpected(ProtoError::length_out_of_range(*count, "ticket addrs"));
    std::vector<SocketAddr> addrs;
    addrs.reserve(*count);
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto addr = read_socket_addr(reader);
        if (!addr) return std::unexpected(addr.error());
        // The address is judged against those already accepted, so it must be checked before it
        // joins the list.
        if (auto checked = check_socket_addr(*addr, addrs); !checked) return std::unexpected(checked.error());
        addrs.push_back(*addr);
    }
    return addrs;
}

ProtoResult<Ticket> decode_ticket(std::span<const std::uint8_t> bytes, std::uint64_t now) {
    ByteReader reader(bytes);
    auto version = reader.read_u8();
    if (!version) return std::unexpected(version.error());
    if (*version != kTicketVersion) return std::unexpected(ProtoError::unsupported_ticket_version(*version));

    Ticket ticket;
    auto peer_id = reader.read_array<kPublicKeySize>();
    if (!peer_id) return std::unexpected(peer_id.error());
    ticket.peer_id.bytes = *peer_id;
    auto token = reader.read_array<16>();
    if (!token) return std::unexpected(token.error());
    ticket.stream_token.bytes = *token;
    auto expires_at = reader.read_u64();
    if (!expires_at) return std::unexpected(expires_at.error());
    ticket.expires_at = *expires_at;
    auto flags = reader.read_u8();
    if (!flags) return std::unexpected(flags.error());
    if ((*flags & ~kKnownFlags) != 0)
        return std::unexpected(ProtoError::invalid_value("ticket flags", *flags));

    if (*flags & kFlagUseLimit) {
        auto use_limit = reader.read_u16();
        if (!use_limit) return std::unexpected(use_limit.error());
        // Zero means no limit in Ticket and is encoded by leaving the flag clear, so a set flag
        // with a zero value is refused.
        if (*use_limit == 0) return std::unexpected(ProtoError::invalid_value("use limit"));
        ticket.use_limit = *use_limit;
    }
    if (*flags & kFlagRelayUrl) {
        auto relay_url = read_relay_url(reader);
        if (!relay_url) return std::unexpected(relay_url.error());
        ticket.relay_url = std::move(*relay_url);
    }
    // Held as a view into `bytes` and cleaned at the end, so a ticket that fails a later check
    // never reaches the cleaning step.
    std::optional<std::string_view> raw_name;
    if (*flags & kFlagName) {
        auto name = read_ticket_name(reader);
        if (!name) return std::unexpected(name.error());
        raw_name = *name;
    }
    auto addrs = read_ticket_addrs(reader);
    if (!addrs) return std::unexpected(addrs.error());
    ticket.addrs = std::move(*addrs);
    if (auto end = reader.expect_end(); !end) return std::unexpected(end.error());

    // A peer id that does not parse as a public key fails the ticket, so a decoded ticket has
    // verifying_key set.
    auto key = parse_public_key(ticket.peer_id);
    if (!key) return std::unexpected(key.error());
    ticket.verifying_key = *key;

    // A clock before 1970 arrives as the largest u64, which makes a ticket with an ordinary expiry
    // count as expired here.
    if (is_expired(ticket.expires_at, now)) return std::unexpected(ProtoError::ticket_expired());
    if (expires_too_far(ticket.expires_at, now)) return std::unexpected(ProtoError::ticket_expiry_too_far());

    // A name that cleans to nothing is no name, not a broken ticket.
    if (raw_name) ticket.name = text::sanitize_display_text(*raw_name, text::NameLimit::Bytes64);
    return ticket;
}

}  // namespace qm::proto
