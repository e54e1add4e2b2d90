/*
 * Tests the binary ticket codec: encoding, decoding and the errors each side reports. Valid
 * tickets from the builder helpers go through the encoder and back, and are compared with what was
 * put in. Malformed input is made by cutting or patching the bytes of a valid ticket, or by
 * joining a 58-byte header with hand-written fields, so that a case reaches the field it means to
 * break. The decoder takes the current time as an argument, which makes the expiry limits testable
 * to the second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "proto/ticket.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::ErrorOfKind;
using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kNow = 1'800'000'000;

std::string repeat_text(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// RFC 8032 section 7.1, test 1.
PeerId rfc_key() {
    return value_of(parse_peer_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return {IpAddress::v4(a, b, c, d), port};
}

// Only the outer two bytes are set, so v6(0x2a, 1, port) is the address 2a00::1.
SocketAddr v6(std::uint8_t first, std::uint8_t last, std::uint16_t port) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = first;
    bytes[15] = last;
    return {IpAddress::v6(bytes), port};
}

// Sets no optional field and no address, so it encodes to 59 bytes: version 1, key 32, token 16,
// expiry 8, flags 1 and address count 1. Other tests index into that layout, so a field added here
// would shift or lengthen their input.
Ticket minimal_ticket() {
    Ticket ticket;
    ticket.peer_id = rfc_key();
    for (std::size_t i = 0; i < 16; ++i) ticket.stream_token.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    ticket.expires_at = kNow + 3600;
    return ticket;
}

// The largest ticket there is: every optional field at its longest and six IPv6 addresses.
Ticket largest_ticket() {
    Ticket ticket = minimal_ticket();
    ticket.use_limit = 65535;
    // The URL has exactly the 128 bytes allowed: 8 for the scheme, 63 and 51 for the labels, 1 for
    // the dot between them and 5 for the ending. The host is split because a DNS label holds at
    // most 63 characters.
    ticket.relay_url = "https://" + std::string(63, 'r') + "." + std::string(51, 'e') + ".com/";
    ticket.name = repeat_text("\xC3\xA9", 32);  // 64 bytes that cleaning keeps
    // The last address byte and the port both change with i, since the decoder refuses duplicates.
    // At 19 bytes each, the six addresses bring the total to 58 + 2 + 129 + 65 + 1 + 114 = 369
    // bytes.
    for (std::uint8_t i = 1; i <= 6; ++i)
        ticket.addrs.push_back(v6(0x2a, i, static_cast<std::uint16_t>(4000 + i)));
    return ticket;
}

// GoogleTest's ASSERT macros need a function returning void, so a failed encode is recorded with
// EXPECT and yields an empty vector, with which the caller carries on.
Bytes encoded(const Ticket& ticket) {
    auto bytes = encode_ticket(ticket);
    EXPECT_THAT(bytes, HoldsValue());
    return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes();
}

// The fixed first 58 bytes of a ticket with the given flags byte.
Bytes header(std::uint8_t flags) {
    // Dropping byte 58, the zero address count, lets a case append its own optional fields and
    // count. The flags go in raw at byte 57, so they may announce fields that do not follow or use
    // undefined bits.
    Bytes bytes = encoded(minimal_ticket());
    bytes.resize(58);
    bytes[57] = flags;
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length prefix is a single byte, so text longer than 255 bytes would get a wrapped length.
Bytes text_field(std::string_view text) {
    Bytes bytes(1 + text.size());
    bytes[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

TEST(Ticket, RoundTripsTheSmallestAndTheLargestTicket) {
    const Ticket small = minimal_ticket();
    const Bytes small_bytes = encoded(small);
    EXPECT_EQ(small_bytes.size(), 59u);
    auto small_back = decode_ticket(small_bytes, kNow);
    ASSERT_THAT(small_back, HoldsValue());
    EXPECT_EQ(*small_back, small);
    ASSERT_TRUE(small_back->verifying_key.has_value());
    EXPECT_EQ(small_back->verifying_key->peer_id(), small.peer_id);

    Ticket large = largest_ticket();
    large.addrs[0].flow_info = 9;  // neither flow information nor scope is written
    large.addrs[0].scope_id = 3;
    const Bytes large_bytes = encoded(large);
    EXPECT_EQ(large_bytes.size(), kMaxTicketBytes);
    auto large_back = decode_ticket(large_bytes, kNow);
    ASSERT_THAT(large_back, HoldsValue());
    large.addrs[0].flow_info = 0;
    large.addrs[0].scope_id = 0;
    EXPECT_EQ(*large_back, large);

    Ticket mixed = minimal_ticket();
    mixed.use_limit = 3;
    // The same IPv4 address appears with ports 5000 and 5001, which shows that a duplicate means
    // address and port together. Comparing whole tickets also checks that mixed address families
    // keep their order.
    mixed.addrs = {v4(11, 0, 0, 1, 5000), v6(0x2a, 1, 5000), v4(11, 0, 0, 1, 5001)};
    EXPECT_THAT(decode_ticket(encoded(mixed), kNow), HoldsValue(mixed));
}

TEST(DecodeTicket, ReportsTheFirstFailureInWireOrder) {
    const Bytes full = encoded(minimal_ticket());
    Bytes zero_key = full;
    // Bytes 1 to 32 are the key, right after the version byte.
    std::fill(zero_key.begin() + 1, zero_key.begin() + 33, 0);
    Bytes bad_key_and_trailing = zero_key + Bytes{0};
    Bytes bad_key_expired = zero_key;
    // Bytes 49 to 56 are the expiry. Zero puts it long before kNow, so this ticket breaks two
    // rules and the key error must win.
    for (int i = 49; i < 57; ++i) bad_key_expired[i] = 0;
    struct Case {
        const char* what;
        Bytes bytes;
        ProtoError error;
    };
    // The number in truncated is the full size of the item that could not be read, not the count
    // of missing bytes: 32 bytes of input hold the version and 31 key bytes, yet the error says
    // 32. The defined flag bits are 1 for the use limit, 2 for the relay and 4 for the name; any
    // other bit refuses the ticket and reports the whole flags byte, so 0x81 is not reduced to
    // 0x80. The last cases fix the order of the final checks: trailing bytes, then key, then
    // expiry.
    const Case cases[] = {
        {"empty", {}, ProtoError::truncated(1)},
        {"version 2", {2}, ProtoError::unsupported_ticket_version(2)},
        {"version 0 with more", Bytes{0} + Bytes(100, 1), ProtoError::unsupported_ticket_version(0)},
        {"no key", Bytes(full.begin(), full.begin() + 32), ProtoError::truncated(32)},
        {"no token", Bytes(full.begin(), full.begin() + 48), ProtoError::truncated(16)},
        {"no expiry", Bytes(full.begin(), full.begin() + 56), ProtoError::truncated(8)},
        {"no flags", Bytes(full.begin(), full.begin() + 57), ProtoError::truncated(1)},
        {"no address count", header(0), ProtoError::truncated(1)},
        {"flags 8", header(8) + Bytes{0}, ProtoError::invalid_value("ticket flags", 8)},
        {"flags 0x81", header(0x81) + Bytes{0, 1, 0}, ProtoError::invalid_value("ticket flags", 0x81)},
        {"use limit cut", header(1) + Bytes{0}, ProtoError::truncated(2)},
        {"use limit 0", header(1) + Bytes{0, 0, 0}, ProtoError::invalid_value("use limit")},
        {"relay missing", header(2), ProtoError::truncated(1)},
        {"relay length 0", header(2) + Bytes{0, 0}, ProtoError::length_out_of_range(0, "relay url")},
        {"relay length 129", header(2) + Bytes{129} + Bytes(129, 'a') + Bytes{0},
         ProtoError::length_out_of_range(129, "relay url")},
        {"relay cut", header(2) + Bytes{20} + Bytes(5, 'a'), ProtoError::truncated(20)},
        {"relay not UTF-8", header(2) + text_field("https://\xFFrelay.example.com") + Bytes{0},
         ProtoError::relay_url_rejected("host")},
        {"relay http", header(2) + text_field("http://relay.example.com") + Bytes{0},
         ProtoError::relay_url_rejected("scheme")},
        {"name missing", header(4), ProtoError::truncated(1)},
        {"name length 0", header(4) + Bytes{0, 0}, ProtoError::length_out_of_range(0, "ticket name")},
        {"name length 65", header(4) + Bytes{65} + Bytes(65, 'n') + Bytes{0},
         ProtoError::length_out_of_range(65, "ticket name")},
        {"name cut", header(4) + Bytes{10, 'a'}, ProtoError::truncated(10)},
        {"name not UTF-8", header(4) + text_field("ab\xC3") + Bytes{0},
         ProtoError::invalid_utf8("ticket name", 2)},
        {"seven addresses", header(0) + Bytes{7}, ProtoError::length_out_of_range(7, "ticket addrs")},
        {"no tag", header(0) + Bytes{1}, ProtoError::truncated(1)},
        {"tag 5", header(0) + Bytes{1, 5, 1, 2, 3, 4, 0, 80}, ProtoError::invalid_value("address tag", 5)},
        {"v4 cut", header(0) + Bytes{1, 4, 11, 0, 0}, ProtoError::truncated(4)},
        {"v6 cut", header(0) + Bytes{1, 6, 0x2a, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ProtoError::truncated(16)},
        {"port cut", header(0) + Bytes{1, 4, 11, 0, 0, 1, 0}, ProtoError::truncated(2)},
        {"port 0", header(0) + Bytes{1, 4, 11, 0, 0, 1, 0, 0}, ProtoError::socket_addr_rejected("port 0")},
        {"loopback", header(0) + Bytes{1, 4, 127, 0, 0, 1, 0, 80},
         ProtoError::socket_addr_rejected("loopback")},
        {"multicast", header(0) + Bytes{1, 4, 224, 0, 0, 1, 0, 80},
         ProtoError::socket_addr_rejected("multicast")},
        {"duplicate", header(0) + Bytes{2, 4, 11, 0, 0, 1, 0, 80, 4, 11, 0, 0, 1, 0, 80},
         ProtoError::socket_addr_rejected("duplicate")},
        {"trailing byte", full + Bytes{0}, ProtoError::trailing_bytes()},
        {"trailing before key", bad_key_and_trailing, ProtoError::trailing_bytes()},
        {"bad key", zero_key, ProtoError::invalid_public_key()},
        {"key before expiry", bad_key_expired, ProtoError::invalid_public_key()},
    };
    for (const Case& c : cases) {
        auto result = decode_ticket(c.bytes, kNow);
        EXPECT_THAT(result, HoldsError(c.error)) << c.what;
    }
}

TEST(DecodeTicket, AcceptsExpiriesFrom299SecondsAgoTo7DaysAnd300SecondsAhead) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t expires_at;
        std::uint64_t now;
        std::optional<ErrorKind> refused;  // accepted when empty
    };
    // The upper limit is 7 * 86400 + 300 = 605100 seconds ahead. The rows near kMax guard against
    // wrapping: kMax + 300 in 64 bits is 299, so a plain sum would make a ticket that expires at
    // this very second look long expired.
    const Case cases[] = {
        {kNow - 299, kNow, std::nullopt},
        {kNow - 300, kNow, ErrorKind::TicketExpired},
        {kNow, kNow, std::nullopt},
        {kNow + 605100, kNow, std::nullopt},
        {kNow + 605101, kNow, ErrorKind::TicketExpiryTooFar},
        {0, kMax, ErrorKind::TicketExpired},  // a clock before 1970 is passed as the largest value
        {kMax, 0, ErrorKind::TicketExpiryTooFar},
        {kMax, kMax, std::nullopt},
        {kMax - 299, kMax, std::nullopt},
    };
    for (const Case& c : cases) {
        Ticket ticket = minimal_ticket();
        ticket.expires_at = c.expires_at;
        auto result = decode_ticket(encoded(ticket), c.now);
        SCOPED_TRACE(::testing::Message() << c.expires_at << " at " << c.now);
        if (c.refused) {
            EXPECT_THAT(result, HoldsError(ErrorOfKind(*c.refused)));
        } else {
            EXPECT_THAT(result, HoldsValue());
        }
    }
}

TEST(DecodeTicket, CleansTheNameAndDropsOneThatCleansToNothing) {
    Ticket ticket = minimal_ticket();
    // Four control characters have a valid length on the wire, so the ticket is accepted and
    // merely comes back without a name.
    ticket.name = "\x01\x02\t\x7F";
    auto result = decode_ticket(encoded(ticket), kNow);
    ASSERT_THAT(result, HoldsValue());
    EXPECT_FALSE(result->name.has_value());

    // The literal is split because a hex escape takes as many hex digits as follow, and would
    // swallow the c and e after 8B. Cleaning must drop the zero-width space, the tab and the ID,
    // and also the spaces left at both ends.
    ticket.name =
        "  Ali\xE2\x80\x8B"
        "ce\t 7K3M-9QXR-4TZ1";
    EXPECT_EQ(value_of(decode_ticket(encoded(ticket), kNow)).name, "Alice");
}

TEST(EncodeTicket, ChecksCountsAndLengthsAndWritesNothingOnFailure) {
    struct Case {
        const char* what;
        Ticket ticket;
        ProtoError error;
    };
    Ticket seven = largest_ticket();
    // The extra address differs from the other six, so the count is the only thing wrong with this
    // ticket.
    seven.addrs.push_back(v4(11, 0, 0, 7, 7));
    Ticket long_relay = minimal_ticket();
    long_relay.relay_url = std::string(129, 'h');
    Ticket long_name = minimal_ticket();
    long_name.name = std::string(65, 'n');
    Ticket empty_name = minimal_ticket();
    empty_name.name = "";
    Ticket empty_relay = minimal_ticket();
    empty_relay.relay_url = "";
    const Case cases[] = {
        {"seven addresses", seven, ProtoError::length_out_of_range(7, "ticket addrs")},
        {"129-byte relay", long_relay, ProtoError::length_out_of_range(129, "relay url")},
        {"65-byte name", long_name, ProtoError::length_out_of_range(65, "ticket name")},
        {"empty name", empty_name, ProtoError::length_out_of_range(0, "ticket name")},
        {"empty relay", empty_relay, ProtoError::length_out_of_range(0, "relay url")},
    };
    for (const Case& c : cases) {
        auto result = encode_ticket(c.ticket);
        EXPECT_THAT(result, HoldsError(c.error)) << c.what;
    }
    // The encoder applies no URL rules; the decoder does.
    Ticket http = minimal_ticket();
    // 7 + 121 bytes is exactly the limit of 128, so the length check passes on both sides and only
    // the scheme is left to refuse. The helper encoded also records a failure if the encoder
    // rejects it.
    http.relay_url = "http://" + std::string(121, 'h');
    ASSERT_EQ(http.relay_url->size(), 128u);
    EXPECT_THAT(decode_ticket(encoded(http), kNow), HoldsError(ProtoError::relay_url_rejected("scheme")));
}

TEST(WriteShortText, WritesOneToMaximumBytes) {
    Bytes out;
    ByteWriter writer(out, 16);
    EXPECT_TRUE(write_short_text(writer, "abc", "f", 3));
    EXPECT_THAT(write_short_text(writer, "abcd", "f", 3),
                HoldsError(ProtoError::length_out_of_range(4, "f")));
    EXPECT_THAT(write_short_text(writer, "", "f", 3), HoldsError(ProtoError::length_out_of_range(0, "f")));
    // The caller's maximum of 1000 does not lift the limit of the one-byte length prefix, which
    // can express at most 255.
    EXPECT_THAT(write_short_text(writer, std::string(256, 'x'), "f", 1000),
                HoldsError(ProtoError::length_out_of_range(256, "f")));
    // The three refused calls must not leave even a length byte behind, so only the first text is
    // in the buffer.
    EXPECT_EQ(out, (Bytes{3, 'a', 'b', 'c'}));
}

}  // namespace
}  // namespace qm::proto
