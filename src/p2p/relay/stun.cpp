/*
 * Builds and parses STUN binding messages, the exchange by which a client learns the address its
 * packets appear to come from. Encoders write a header with a provisional length, append
 * attributes, then patch the length and add a checksum. Decoders go the other way: read_header()
 * checks the frame and yields a view of the attributes, the walkers check bounds and checksum, and
 * read_address() undoes the masking. Parsed headers and attributes are views into the caller's
 * message, which must outlive them.
 */
#include "p2p/relay/stun.hpp"

#include <algorithm>
#include <optional>

#include "proto/reader.hpp"
#include "proto/writer.hpp"

namespace qm::p2p::stun {
namespace {

using proto::ByteReader;
using proto::ProtoError;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kFingerprint = 0x8028;
// Known attributes a binding response may carry that a client without credentials has no use for.
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// CRC-32 as in ISO/IEC 13239 (the one zlib computes), over a table made once.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // Built on the first call; the language guarantees that a static local is initialised once
    // even when threads arrive together.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Works from the low bit up, which is why the shifts go right and the polynomial is in
            // its bit-reversed form.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The length counts only what follows the header. Both encoders pass 0: right for a request
// without attributes, and patched later for a response.
void put_header(proto::ByteWriter& w, std::uint16_t type, std::uint16_t length, const TransactionId& id) {
    w.put_u16(type);
    w.put_u16(length);
    w.put_u32(kMagicCookie);
    w.put_bytes(id);
}

// Needs a message that already holds its header, or the subtraction wraps. Bytes 2 and 3 are the
// length field, high byte first.
void set_length(std::vector<std::uint8_t>& message) {
    auto length = static_cast<std::uint16_t>(message.size() - kHeaderSize);
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
}

// Appends FINGERPRINT: the CRC over the message so far, its length already counting the attribute.
void append_fingerprint(std::vector<std::uint8_t>& message) {
    // The 8 bytes about to be added are counted before the CRC is taken, because the receiver
    // computes it over a header that carries the final length. An IPv4 response has 12 bytes of
    // attributes here, so the field becomes 20.
    auto length = static_cast<std::uint16_t>(message.size() - kHeaderSize + 8);
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    std::uint32_t crc = crc32(message) ^ kFingerprintXor;
    proto::ByteWriter w(message, 8);
    w.put_u16(kFingerprint);
    w.put_u16(4);
    w.put_u32(crc);
}

struct Header {
    std::uint16_t type{0};
    TransactionId id{};
    std::span<const std::uint8_t> attributes;
};

ProtoResult<Header> read_header(std::span<const std::uint8_t> message) {
    ByteReader r(message);
    auto type = r.read_u16();
    if (!type) return std::unexpected(type.error());
    auto length = r.read_u16();
    if (!length) return std::unexpected(length.error());
    auto cookie = r.read_u32();
    if (!cookie) return std::unexpected(cookie.error());
    auto id = r.read_array<12>();
    if (!id) return std::unexpected(id.error());
    // The top two bits of a STUN type are zero, and padded attributes make any valid length a
    // multiple of 4.
    if ((*type & 0xC000) != 0 || *cookie != kMagicCookie || (*length % 4) != 0)
        return std::unexpected(ProtoError::invalid_value("stun header"));
    // Taking exactly the announced length and then expecting the end refuses both a truncated
    // message and one with trailing bytes.
    auto attributes = r.read_bytes(*length);
    if (!attributes) return std::unexpected(attributes.error());
    if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
    return Header{*type, *id, *attributes};
}

// One attribute as the visitor sees it; value excludes the padding.
struct Attribute {
    std::uint16_t type{0};
    std::span<const std::uint8_t> value;
    std::size_t offset{0};  // of the attribute's header from the start of the message
};

// Walks the attributes; stops at FINGERPRINT, which must be last and match.
template <class Visit>
ProtoResult<void> walk_attributes(std::span<const std::uint8_t> message, const Header& header, Visit&& visit) {
    ByteReader r(header.attributes);
    while (!r.empty()) {
        // Worked out before the attribute's header is read, so that for FINGERPRINT it equals the
        // number of bytes its CRC covers: 32 when one IPv4 address attribute precedes it.
        std::size_t offset = kHeaderSize + (header.attributes.size() - r.remaining());
        auto type = r.read_u16();
        auto length = r.read_u16();
        if (!type || !length) return std::unexpected(ProtoError::invalid_value("stun attribute"));
        auto value = r.read_bytes(*length);
        if (!value) return std::unexpected(ProtoError::invalid_value("stun attribute"));
        // Values are padded to 4 bytes but the length leaves the padding out: 5 gives 3, 8 gives
        // 0.
        std::size_t padding = (4 - *length % 4) % 4;
        if (!r.read_bytes(padding)) return std::unexpected(ProtoError::invalid_value("stun attribute"));
        if (*type == kFingerprint) {
            // Anything after the fingerprint would lie outside its CRC, so the message is refused.
            if (*length != 4 || !r.empty()) return std::unexpected(ProtoError::invalid_value("stun fingerprint"));
            std::uint32_t sent = (std::uint32_t{(*value)[0]} << 24) | (std::uint32_t{(*value)[1]} << 16) |
                                 (std::uint32_t{(*value)[2]} << 8) | (*value)[3];
            if ((crc32(message.first(offset)) ^ kFingerprintXor) != sent)
                return std::unexpected(ProtoError::invalid_value("stun fingerprint"));
            return {};
        }
        // The first error from the visitor ends the walk and becomes its result.
        if (auto visited = visit(Attribute{*type, *value, offset}); !visited) return visited;
    }
    // Reached when there was no FINGERPRINT: the attribute is optional, and a message without it
    // passes.
    return {};
}

// Visits every attribute before FINGERPRINT, but only once the bounds of all of them and the fingerprint
// checked out: a message damaged on the way is refused as such before its contents are judged.
template <class Visit>
ProtoResult<void> for_each_attribute(std::span<const std::uint8_t> message, const Header& header, Visit&& visit) {
    // The first pass uses a visitor that accepts everything, so only structure and checksum can
    // fail it; the second pass repeats the walk with the real visitor.
    auto checked = walk_attributes(message, header, [](const Attribute&) -> ProtoResult<void> { return {}; });
    if (!checked) return checked;
    return walk_attributes(message, header, visit);
}

// Decodes the value of either address attribute; xored tells whether port and address are masked.
// The reserved byte must be present, but its value is ignored.
ProtoResult<asio::ip::udp::endpoint> read_address(std::span<const std::uint8_t> value, bool xored,
                                                  const TransactionId& id) {
    ByteReader r(value);
    auto reserved = r.read_u8();
    auto family = r.read_u8();
    auto port = r.read_u16();
    if (!reserved || !family || !port) return std::unexpected(ProtoError::invalid_value("stun address"));
    std::uint16_t p = *port;
    // The port is masked with the upper half of the cookie: port 443 (0x01BB) travels as 0x20A9,
    // and the same XOR restores it.
    if (xored) p ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    // The mask is the four cookie bytes followed by the 12 bytes of the transaction id. IPv4 uses
    // only the cookie part, IPv6 all 16.
    std::array<std::uint8_t, 16> mask{};
    mask[0] = 0x21, mask[1] = 0x12, mask[2] = 0xA4, mask[3] = 0x42;
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    // The remaining size must fit the family exactly, so a short or overlong address falls through
    // to the error at the end.
    if (*family == 0x01 && r.remaining() == 4) {
        std::array<std::uint8_t, 4> a{};
        auto bytes = r.rest();
        for (std::size_t i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(bytes[i] ^ (xored ? mask[i] : 0));
        return asio::ip::udp::endpoint(asio::ip::make_address_v4(a), p);
    }
    if (*family == 0x02 && r.remaining() == 16) {
        std::array<std::uint8_t, 16> a{};
        auto bytes = r.rest();
        for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(bytes[i] ^ (xored ? mask[i] : 0));
        return asio::ip::udp::endpoint(asio::ip::make_address_v6(a), p);
    }
    return std::unexpected(ProtoError::invalid_value("stun address"));
}

}  // namespace

// A bare header without a fingerprint, which decode_binding_request() accepts.
std::vector<std::uint8_t> encode_binding_request(const TransactionId& id) {
    std::vector<std::uint8_t> out;
    proto::ByteWriter w(out, kHeaderSize);
    put_header(w, kBindingRequest, 0, id);
    return out;
}

std::vector<std::uint8_t> encode_binding_response(const TransactionId& id, const asio::ip::udp::endpoint& observed) {
    std::vector<std::uint8_t> out;
    // The largest case: 24 is an address attribute for IPv6 (4 for its header, 20 for its value),
    // and 8 is the fingerprint.
    proto::ByteWriter w(out, kHeaderSize + 24 + 8);
    put_header(w, kBindingSuccess, 0, id);
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(id.begin(), id.end(), mask.begin() + 4);
    auto address = observed.address();
    // A dual-stack socket shows IPv4 clients as mapped IPv6 addresses; unwrapping gives the client
    // its real IPv4 address and family.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const bool v4 = address.is_v4();
    w.put_u16(kXorMappedAddress);
    // One reserved byte, one family byte and two port bytes, plus 4 or 16 for the address.
    w.put_u16(v4 ? 8 : 20);
    w.put_u8(0);
    w.put_u8(v4 ? 0x01 : 0x02);
    w.put_u16(static_cast<std::uint16_t>(observed.port() ^ (kMagicCookie >> 16)));
    if (v4) {
        auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) w.put_u8(static_cast<std::uint8_t>(bytes[i] ^ mask[i]));
    } else {
        auto bytes = address.to_v6().to_bytes();
        for (std::size_t i = 0; i < 16; ++i) w.put_u8(static_cast<std::uint8_t>(bytes[i] ^ mask[i]));
    }
    set_length(out);
    // Must come last: the CRC covers everything written so far, so any later change to the message
    // would break it.
    append_fingerprint(out);
    return out;
}

ProtoResult<TransactionId> decode_binding_request(std::span<const std::uint8_t> message) noexcept {
    auto header = read_header(message);
    if (!header) return std::unexpected(header.error());
    if (header->type != kBindingRequest) return std::unexpected(ProtoError::invalid_value("stun message type"));
    // A request's attributes ask nothing of a binding server; they are walked only for their bounds and the
    // fingerprint.
    auto walked = walk_attributes(message, *header, [](const Attribute&) -> ProtoResult<void> { return {}; });
    if (!walked) return std::unexpected(walked.error());
    return header->id;
}

ProtoResult<BindingResponse> decode_binding_response(std::span<const std::uint8_t> message) noexcept {
    auto header = read_header(message);
    if (!header) return std::unexpected(header.error());
    if (header->type != kBindingSuccess) return std::unexpected(ProtoError::invalid_value("stun message type"));
    // Kept apart so that the choice does not depend on the order of the attributes; if one kind
    // repeats, its last value stands.
    std::optional<asio::ip::udp::endpoint> xored, plain;
    // The visitor can refuse the message, so it runs through for_each_attribute(): a damaged
    // message then fails on its checksum and not on a garbled attribute type.
    auto walked = for_each_attribute(message, *header, [&](const Attribute& a) -> ProtoResult<void> {
        if (a.type == kXorMappedAddress || a.type == kMappedAddress) {
            auto address = read_address(a.value, a.type == kXorMappedAddress, header->id);
            if (!address) return std::unexpected(address.error());
            (a.type == kXorMappedAddress ? xored : plain) = *address;
        } else if (a.type < 0x8000 && a.type != kUsername && a.type != kMessageIntegrity &&
                   a.type != kMessageIntegritySha256) {
            return std::unexpected(ProtoError::invalid_value("stun unknown attribute", a.type));
        }
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    if (!xored && !plain) return std::unexpected(ProtoError::invalid_value("stun mapped address"));
    // The masked address wins when both are present, since a NAT that rewrites addresses it finds
    // in payloads can alter the plain one.
    return BindingResponse{header->id, xored ? *xored : *plain};
}

// A cheap test for sorting datagrams that share a socket with other traffic. The size comes first
// so that the indexed bytes exist. Length, attributes and fingerprint are not looked at, so a
// decoder may still refuse what passes here.
bool looks_like_stun(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= kHeaderSize && (bytes[0] & 0xC0) == 0 && bytes[4] == 0x21 && bytes[5] == 0x12 &&
           bytes[6] == 0xA4 && bytes[7] == 0x42;
}

}  // namespace qm::p2p::stun
