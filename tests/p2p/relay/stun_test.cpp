// STUN binding messages: the published sample responses of RFC 5769 decode to their addresses, ours decode
// back, and malformed messages are refused with the field named.
#include <gtest/gtest.h>

#include <vector>

#include "p2p/relay/stun.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p::stun {
namespace {

using proto::ProtoError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Field;

// Both samples below carry this id, and the table of malformed messages uses it to build a
// request.
const TransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.2: a response with SOFTWARE, XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
const std::vector<std::uint8_t> kSampleV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3: the same with XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const std::vector<std::uint8_t> kSampleV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

// make_address throws on text that is not an address, so a mistyped literal fails the test instead
// of comparing as some other endpoint.
asio::ip::udp::endpoint at(const char* address, unsigned short port) {
    return {asio::ip::make_address(address), port};
}

// STUN masks an IPv4 address with the magic cookie alone but an IPv6 address with the cookie and
// the transaction id, so the two samples exercise different unmasking.
TEST(Stun, PublishedSampleResponsesDecode) {
    auto v4 = decode_binding_response(kSampleV4);
    ASSERT_THAT(v4, HoldsValue());
    EXPECT_EQ(v4->id, kSampleId);
    EXPECT_EQ(v4->mapped, at("192.0.2.1", 32853));
    auto v6 = decode_binding_response(kSampleV6);
    ASSERT_THAT(v6, HoldsValue());
    EXPECT_EQ(v6->mapped, at("2001:db8:1234:5678:11:2233:4455:6677", 32853));
}

TEST(Stun, OurMessagesDecodeBack) {
    TransactionId id{};
    id.fill(0x5C);
    EXPECT_THAT(decode_binding_request(encode_binding_request(id)), HoldsValue(id));
    // A binding server answers requests only: a response sent to it is not one, so nothing is reflected.
    EXPECT_THAT(decode_binding_request(encode_binding_response(id, at("203.0.113.9", 40000))),
                HoldsError(Field(&proto::ProtoError::field, ::testing::StrEq("stun message type"))));
    for (auto observed : {at("203.0.113.9", 40000), at("2a00::17", 7842), at("::ffff:198.51.100.4", 1)}) {
        auto response = decode_binding_response(encode_binding_response(id, observed));
        ASSERT_THAT(response, HoldsValue()) << observed;
        EXPECT_EQ(response->id, id);
        auto expected = observed;
        if (observed.address().is_v6() && observed.address().to_v6().is_v4_mapped())
            expected.address(asio::ip::make_address_v4(asio::ip::v4_mapped, observed.address().to_v6()));
        EXPECT_EQ(response->mapped, expected);
    }
    EXPECT_TRUE(looks_like_stun(encode_binding_request(id)));
    // The first byte 0x41 has the top bits 01, as a QUIC short header does, while a STUN message
    // starts with 00. That is what lets both share one UDP port.
    std::vector<std::uint8_t> quic_short_header(40, 0x41);
    EXPECT_FALSE(looks_like_stun(quic_short_header));
}

TEST(Stun, MalformedMessagesAreRefused) {
    // The bytes are taken by value, so the shared samples stay intact and calls can be nested to
    // change several bytes.
    auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Matching the field's name, not just the failure, pins which check refused the message and
    // thereby the order of the checks.
    auto field = [](const char* text) { return HoldsError(Field(&ProtoError::field, ::testing::StrEq(text))); };
    // A response whose XOR-MAPPED-ADDRESS claims a longer value than the message holds.
    auto overlong = with(kSampleV4, 39, 0x40);
    // A comprehension-required attribute nobody knows (0x7777) in place of SOFTWARE.
    auto unknown = with(with(kSampleV4, 20, 0x77), 21, 0x77);
    // The column is a type-erased Matcher so that rows matching a field name and the row matching
    // a whole truncation error fit one table.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ::testing::Matcher<ProtoResult<BindingResponse>> expected;
    };
    // The sample's length field is 0x3c, 60 bytes after a 20-byte header, 80 in all; cut to 60
    // bytes it is truncated, and 0x3d is no multiple of four. The overlong attribute claims 64
    // bytes where 40 remain, and is reported as such before the fingerprint is compared. In the
    // last four rows the structure holds but a changed byte no longer agrees with the checksum, so
    // the fingerprint is named even where the attribute itself is wrong too.
    const Case cases[] = {
        {"cookie", with(kSampleV4, 4, 0x22), field("stun header")},
        {"first bits", with(kSampleV4, 0, 0x41), field("stun header")},
        {"length not a multiple of four", with(kSampleV4, 3, 0x3d), field("stun header")},
        {"shorter than its length", cut(kSampleV4, 60), HoldsError(ProtoError::truncated(0x3c))},
        {"a request", encode_binding_request(kSampleId), field("stun message type")},
        {"attribute past the end", overlong, field("stun attribute")},
        {"fingerprint", with(kSampleV4, 79, 0x97), field("stun fingerprint")},
        {"integrity changed under the fingerprint", with(kSampleV4, 60, 0), field("stun fingerprint")},
        {"unknown required attribute", unknown, field("stun fingerprint")},
        {"address family", with(kSampleV4, 41, 0x03), field("stun fingerprint")},
    };
    for (const auto& c : cases) EXPECT_THAT(decode_binding_response(c.bytes), c.expected) << c.name;

    // Without FINGERPRINT (a server need not send one), the attribute checks themselves speak.
    auto strip = [](std::vector<std::uint8_t> bytes) {
        // FINGERPRINT takes 8 bytes, 4 of attribute header and 4 of value, and must be the last
        // attribute for this cut to be right.
        bytes.resize(bytes.size() - 8);
        // The header's length has to follow the cut, or the message would be refused as truncated.
        // For the IPv4 sample 80 bytes become 72, so the length is 52, written as 0x00 0x34.
        std::uint16_t length = static_cast<std::uint16_t>(bytes.size() - kHeaderSize);
        bytes[2] = static_cast<std::uint8_t>(length >> 8);
        bytes[3] = static_cast<std::uint8_t>(length);
        return bytes;
    };
    // The same two changes were reported as a fingerprint error in the table; with that attribute
    // gone they reach the checks they are aimed at.
    EXPECT_THAT(decode_binding_response(strip(unknown)), field("stun unknown attribute"));
    EXPECT_THAT(decode_binding_response(strip(with(kSampleV4, 41, 0x03))), field("stun address"));
    // This is the control: it shows that the refusals above come from the changed bytes and not
    // from strip itself.
    EXPECT_THAT(decode_binding_response(strip(kSampleV4)), HoldsValue());
    std::vector<std::uint8_t> bare(kSampleV4.begin(), kSampleV4.begin() + 20);
    // A header alone must announce no attributes. The high length byte is already 0; with the low
    // byte left at 0x3c the message would count as truncated before the missing address is
    // noticed.
    bare[3] = 0;
    EXPECT_THAT(decode_binding_response(bare), field("stun mapped address"));
}

}  // namespace
}  // namespace qm::p2p::stun
