/*
 * Tests invite links in both directions: a ticket is encoded to bytes, then to base64url text
 * behind a web or deep link prefix, and parsed back against a clock passed in by the caller. The
 * helpers build a typical ticket and a largest one, and cut the payload out of the encoded link so
 * that the tests can put it behind other prefixes or damage it. The parser's paste flag decides
 * which forms are allowed. The base64url codec is also compared with Python's encoder.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/base64url.hpp"
#include "proto/invite.hpp"
#include "support/debian_tools.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;

using InviteBytes = std::vector<std::uint8_t>;

// A fixed clock: ticket expiries are set relative to it and it is handed to parse_invite, so no
// result depends on the day the tests run.
constexpr std::uint64_t kNow = 1'800'000'000;

std::string repeat_text(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

Ticket sample_ticket() {
    Ticket ticket;
    ticket.peer_id =
        value_of(parse_peer_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    for (std::size_t i = 0; i < 16; ++i) ticket.stream_token.bytes[i] = static_cast<std::uint8_t>(i * 11);
    ticket.expires_at = kNow + 600;
    ticket.use_limit = 4;
    ticket.relay_url = "https://relay.example.com/";
    ticket.name = "Alice";
    ticket.addrs = {{IpAddress::v4(11, 0, 0, 1), 7000}};
    return ticket;
}

// Pushes the variable parts up together: the URL is 8 + 63 + 1 + 51 + 5 = 128 bytes, the name 64
// bytes, and there are six IPv6 addresses. The encoded ticket is 369 bytes, which base64url turns
// into 369 / 3 * 4 = 492 characters. If the ticket format grows, the sizes expected below must
// change with it.
Ticket largest_ticket() {
    Ticket ticket = sample_ticket();
    ticket.use_limit = 65535;
    ticket.relay_url = "https://" + std::string(63, 'r') + "." + std::string(51, 'e') + ".com/";
    ticket.name = repeat_text("\xC3\xA9", 32);  // 64 bytes that cleaning keeps
    ticket.addrs.clear();
    for (std::uint8_t i = 1; i <= 6; ++i) {
        // Only the last byte varies, which with the ports 9001 to 9006 makes six distinct entries.
        std::array<std::uint8_t, 16> ip{0x2a, 0x00};
        ip[15] = i;
        ticket.addrs.push_back({IpAddress::v6(ip), static_cast<std::uint16_t>(9000 + i)});
    }
    return ticket;
}

// A failed encoding is recorded and gives an empty string; payload_of would then throw from
// substr, as its start lies past the end.
std::string link_of(const Ticket& ticket) {
    auto link = encode_invite(ticket);
    EXPECT_THAT(link, HoldsValue());
    return link ? std::string(link->begin(), link->end()) : std::string();
}

std::string payload_of(const Ticket& ticket) {
    return link_of(ticket).substr(kInviteLinkPrefixBytes);
}

// The buffer is sized first because the encoder writes into memory the caller provides; the second
// resize trims it to the count actually written.
std::string encode(const InviteBytes& bytes) {
    std::string text(base64url_encoded_length(bytes.size()), '\0');
    text.resize(base64url_encode(bytes, text));
    return text;
}

TEST(InviteHost, IsShortEnoughForEveryEncodableLinkToParse) {
    EXPECT_LE(kInviteWebHost.size(), 19u);
    const Ticket largest = largest_ticket();
    const std::string link = link_of(largest);
    EXPECT_EQ(link.size(), kInviteLinkPrefixBytes + 492);
    EXPECT_LE(link.size(), kMaxInviteLinkBytes);
    EXPECT_TRUE(link.starts_with("https://" + std::string(kInviteWebHost) + "/j#"));
    auto parsed = parse_invite(link, true, kNow);
    ASSERT_THAT(parsed, HoldsValue());
    EXPECT_EQ(*parsed, largest);
    // Its deep link, at 17 + 492 bytes, is within the link-mode limit too.
    EXPECT_THAT(parse_invite(std::string(kDeepLinkPrefix) + payload_of(largest), false, kNow),
                HoldsValue(largest));
}

TEST(ParseInvite, AcceptsEachFormInItsModes) {
    const Ticket ticket = sample_ticket();
    const std::string link = link_of(ticket);
    const std::string payload = payload_of(ticket);
    const std::string deep = std::string(kDeepLinkPrefix) + payload;
    // Only the prefix is capitalised. The payload must stay as it is, because upper and lower case
    // letters stand for different base64url values.
    std::string upper_deep = "QUILLMERE://JOIN/" + payload;
    std::string upper_link = "HTTPS://JOIN.QUILLMERE.APP/J#" + payload;
    // The capitalised prefix must be the built-in one, or the case below would test another host.
    std::string lowered = upper_link.substr(0, kInviteLinkPrefixBytes);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(lowered, link.substr(0, kInviteLinkPrefixBytes));
    struct Case {
        std::string text;
        bool paste;
        bool accepted;  // otherwise InvalidInviteText
    };
    // The second field is the paste flag. With it, web links, deep links and bare payloads all
    // pass, after outer whitespace and then one trailing "/" of a link are removed. Without it
    // only the deep link passes, still with one optional "/". Two slashes leave one behind, which
    // is no base64url character.
    const Case cases[] = {
        {link, true, true},
        {link + "/\n", true, true},
        {" \t\r\f" + link + " \n", true, true},
        {link + "/\n", false, false},
        {link, false, false},
        {upper_link, true, true},
        {deep, true, true},
        {deep, false, true},
        {deep + "/", false, true},
        {upper_deep, true, true},
        {upper_deep, false, true},
        {payload, true, true},
        {payload + "/", true, false},  // a bare payload keeps its "/"
        {payload, false, false},
        {"\n" + deep, false, false},    // no trimming in link mode
        {"\v" + payload, true, false},  // vertical tab is not trimmed
        {"https://other.example/j#" + payload, true, false},
        {"", true, false},
        {"   ", true, false},
        {std::string(kDeepLinkPrefix), true, false},
        {std::string(kDeepLinkPrefix) + "/", true, false},
        {"quillmere://join/" + payload + "//", true, false},
    };
    for (const Case& c : cases) {
        auto result = parse_invite(c.text, c.paste, kNow);
        if (c.accepted) {
            // ASSERT stops the test here, since the next line dereferences the result.
            ASSERT_THAT(result, HoldsValue()) << c.text;
            EXPECT_EQ(*result, ticket);
        } else {
            EXPECT_THAT(result, HoldsError(ProtoError::invalid_invite_text())) << c.text;
        }
    }
}

TEST(ParseInvite, RefusesDamagedPayloadsAndLongTexts) {
    const std::string payload = payload_of(sample_ticket());
    std::string bad_bits = encode({1, 2, 3, 4});  // "AQIDBA": the last character carries 4 leftover bits
    // 'A' is 000000 and 'B' is 000001, so this sets one leftover bit. If it were accepted, two
    // different texts would decode to the same bytes.
    bad_bits.back() = 'B';
    struct Case {
        std::string text;
        bool paste;
        ProtoError error;
    };
    // The errors show the order of checks. A deep link of 17 + 496 = 513 bytes is too long as a
    // whole, while 17 + 495 = 512 gets past that limit and fails because its payload exceeds 492
    // characters. In the web link with 493 characters the "/" is dropped before measuring, so 523
    // becomes 522 and again only the payload is too long.
    const Case cases[] = {
        {payload.substr(0, 10) + "=", true, ProtoError::invalid_invite_text()},
        {payload.substr(0, 10) + "+", true, ProtoError::invalid_invite_text()},
        {payload.substr(0, 10) + "/" + payload.substr(10), true, ProtoError::invalid_invite_text()},
        {"AQIDB", true, ProtoError::invalid_base64()},  // a remainder of 1
        {bad_bits, true, ProtoError::invalid_base64()},
        {std::string(493, 'A'), true, ProtoError::invalid_invite_text()},
        {std::string(513, 'A'), false, ProtoError::length_out_of_range(513, "deep link")},
        {std::string(kDeepLinkPrefix) + std::string(496, 'A'), true,
         ProtoError::length_out_of_range(513, "invite link")},
        {std::string(kDeepLinkPrefix) + std::string(495, 'A'), true, ProtoError::invalid_invite_text()},
        {"https://join.quillmere.app/j#" + std::string(494, 'A'), true,
         ProtoError::length_out_of_range(523, "invite link")},
        {"https://join.quillmere.app/j#" + std::string(493, 'A') + "/", true,
         ProtoError::invalid_invite_text()},
        // A decodable payload whose bytes are no ticket: decode_ticket's own error.
        {encode({2, 0, 0}), true, ProtoError::unsupported_ticket_version(2)},
    };
    for (const Case& c : cases) {
        auto result = parse_invite(c.text, c.paste, kNow);
        EXPECT_THAT(result, HoldsError(c.error)) << c.text;
    }
    // The expiry is checked against the caller's clock.
    EXPECT_THAT(parse_invite(payload, true, kNow + 900), HoldsError(ProtoError::ticket_expired()));
}

TEST(EncodeInvite, PassesTheTicketEncodersErrorOn) {
    Ticket ticket = sample_ticket();
    // One byte more than the 64-byte name that largest_ticket encodes successfully.
    ticket.name = std::string(65, 'n');
    EXPECT_THAT(encode_invite(ticket), HoldsError(ProtoError::length_out_of_range(65, "ticket name")));
}

TEST(StripPrefixIgnoringAsciiCase, TakesEachPrefixInTurn) {
    // Capitals occur in the text and in the prefixes, so both sides must be folded. The returned
    // rest keeps its own case.
    EXPECT_EQ(strip_prefix_ignoring_ascii_case("HTTPS://Host/j#rest", {"https://", "host", "/J#"}), "rest");
    EXPECT_EQ(strip_prefix_ignoring_ascii_case("abc", {"abc"}), "");
    EXPECT_EQ(strip_prefix_ignoring_ascii_case("ab", {"abc"}), std::nullopt);
    // "ab" matches but "c" does not, and the partial match is discarded: the result is nullopt,
    // not "Xd".
    EXPECT_EQ(strip_prefix_ignoring_ascii_case("abXd", {"ab", "c"}), std::nullopt);
    // Only A-Z fold: a non-ASCII byte never matches a letter.
    EXPECT_EQ(strip_prefix_ignoring_ascii_case("\xC3\x89x", {"\xC3\xA9"}), std::nullopt);
}

TEST(Base64Url, DecodesOnlyCanonicalTexts) {
    std::array<std::uint8_t, 8> out{};
    EXPECT_THAT(base64url_decode("", out), HoldsValue(0u));
    EXPECT_THAT(base64url_decode("AQ", out), HoldsValue(1u));
    EXPECT_EQ(out[0], 1);
    // "AQ" is 000000 010000: one byte of value 1 and four zero bits. "AR" sets one of those bits,
    // and "AQJ" ends with leftover bits 01. A lone "A" holds 6 bits, too few for a byte. Padding,
    // line breaks and the standard alphabet's "+" and "/" are refused as well.
    for (const char* bad : {"AR", "AQJ", "A", "AQ==", "AQ=", "AQ\n", "A+/-"}) {
        EXPECT_THAT(base64url_decode(bad, out), HoldsError(ProtoError::invalid_base64())) << bad;
    }
    std::array<std::uint8_t, 2> small{};
    EXPECT_THAT(base64url_decode("AQID", small),
                HoldsError(ProtoError::invalid_base64()));  // 3 bytes do not fit
}

// Our encoder against Debian's own python3 base64 module, and its texts back through our decoder.
TEST(Base64Url, MatchesPythonsUrlSafeEncoder) {
    std::vector<InviteBytes> inputs;
    // Covers each remainder modulo 3, so endings of two, three and four characters all occur, up
    // to the 369 bytes of the largest ticket.
    for (std::size_t length : {0, 1, 2, 3, 4, 5, 31, 32, 33, 59, 368, 369}) {
        InviteBytes bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 167 + length * 13) ^ 0x5A);
        inputs.push_back(bytes);
    }
    inputs.push_back(InviteBytes(30, 0xFF));
    inputs.push_back(InviteBytes(30, 0xFB));  // every 6-bit group 62 or 63: "-" and "_"
    const auto ticket = value_of(encode_ticket(largest_ticket()));
    inputs.emplace_back(ticket.begin(), ticket.end());

    // Python prints one line per argument in order, which lets the lines be paired with the inputs
    // by position. It drops the leading "x" and the "=" padding, which our encoder does not write.
    std::string command =
        "/usr/bin/python3 -c 'import base64, sys\n"
        "for h in sys.argv[1:]: "
        "print(base64.urlsafe_b64encode(bytes.fromhex(h[1:])).decode().rstrip(\"=\"))'";
    for (const InviteBytes& bytes : inputs) {
        command += " x";  // keeps an empty input an argument of its own
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::uint8_t b : bytes) {
            command += kHex[b >> 4];
            command += kHex[b & 15];
        }
    }
    FILE* pipe = qm::testing::debian_popen(command, "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end before pclose, so that the child can write all its output; pclose then
    // yields its exit status, nonzero if Python failed.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << "Debian's /usr/bin/python3 must be installed";

    std::size_t at = 0;
    for (const InviteBytes& bytes : inputs) {
        // An empty input still prints an empty line. A missing newline means there are fewer lines
        // than inputs.
        const std::size_t end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string expected = output.substr(at, end - at);
        at = end + 1;
        EXPECT_EQ(encode(bytes), expected) << bytes.size() << " bytes";
        // Three spare bytes make the returned length matter: without the resize below, the
        // comparison would fail.
        std::vector<std::uint8_t> back(bytes.size() + 3);
        auto length = base64url_decode(expected, back);
        ASSERT_THAT(length, HoldsValue()) << expected;
        back.resize(*length);
        EXPECT_EQ(back, bytes);
    }
    // The largest ticket's payload is python's text of its bytes, and exactly 492 characters long.
    const std::string largest_payload = output.substr(0, output.size() - 1);
    // The ticket was added last, so once the final newline is cut, its text ends the output.
    const std::string ours = payload_of(largest_ticket());
    EXPECT_EQ(ours.size(), 492u);
    EXPECT_TRUE(largest_payload.ends_with(ours));
}

}  // namespace
}  // namespace qm::proto
