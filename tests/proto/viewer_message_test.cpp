/*
 * Builds wire records by hand and checks the viewer message codec against them in both directions.
 * Decode tests shape a Hello through hello_record, so one field can be wrong while the rest stays
 * valid. Encode tests mostly go through round_trip, which strips the u16 length, parses the
 * envelope and decodes the body again. A Hello travels at seq 0 with a zero stream id and other
 * kinds travel later, so a caller must pick seq and stream to suit the message. Expected errors
 * carry the offending length or value, which also pins down which check fires first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "proto/msgs_fixtures.hpp"
#include "proto/viewer_message.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;

using testbytes::Bytes;

// A whole Hello record (envelope and body) of the given shape; `name_len` may lie about the name.
struct HelloShape {
    // The defaults give a valid 46-byte record: 14 of envelope, 23 of fixed body, 1 of flags, 2 of
    // caps, 1 of name length and 5 of name.
    std::uint8_t envelope_version = 2;
    std::uint8_t proto_ver = 2;
    std::uint8_t flags = 0;
    std::uint16_t caps = 1;
    std::size_t name_bytes = 5;
    // When unset, the length byte tells the truth and equals `name_bytes`.
    std::optional<std::size_t> name_len;
    std::size_t extra = 0;
};

// Only versions 1 and 2 get flags, token and name, and caps exist in version 2 alone. For other
// versions the record ends after the fixed part, plus `extra` zero bytes.
std::vector<std::uint8_t> hello_record(const HelloShape& s) {
    Bytes b;
    // Version, kind, seq 0 and an all-zero stream id: 1 + 1 + 4 + 8 = 14 bytes.
    b.u8(s.envelope_version).u8(kKindHello).u32(0).fill(8, 0);
    b.u8(s.proto_ver).u16(1).u16(2).u16(3);
    // The nonce counts up from 0xB0 to 0xBF, so a read that is off by one byte shows. It closes
    // the fixed part: 1 + 6 + 16 = 23 bytes.
    for (int i = 0; i < 16; ++i) b.u8(0xB0 + i);
    if (s.proto_ver == 1 || s.proto_ver == 2) {
        b.u8(s.flags);
        if (s.proto_ver == 2) b.u16(s.caps);
        // Bit 0 of the flags announces the 16-byte token, which sits before the name.
        if (s.flags & 1) b.fill(16, 0x7E);
        b.u8(s.name_len.value_or(s.name_bytes)).fill(s.name_bytes, 'n');
    }
    b.fill(s.extra, 0);
    return b.v;
}

ProtoResult<Hello> decode(const HelloShape& s) {
    const auto record = hello_record(s);
    return decode_hello(StreamId8{}, s.envelope_version, record);
}

TEST(DecodeHello, AcceptsTheLargestRecordAndTheExactBodyOnly) {
    auto largest = decode({.flags = 1, .caps = 3, .name_bytes = 126});
    ASSERT_THAT(largest, HoldsValue());
    // 14 + 23 + 1 flags + 2 caps + 16 token + 1 length + 126 name = 183.
    EXPECT_EQ(hello_record({.flags = 1, .caps = 3, .name_bytes = 126}).size(), 183u);
    EXPECT_EQ(largest->caps, 3);
    ASSERT_TRUE(largest->token.has_value());
    EXPECT_EQ((*largest->token)[0], 0x7E);
    EXPECT_EQ(largest->hello_nonce[0], 0xB0);
    EXPECT_EQ(largest->hello_nonce[15], 0xBF);
    EXPECT_EQ(largest->app_version, (AppVersion{1, 2, 3}));
    EXPECT_EQ(largest->name.size(), 32u);  // cleaning keeps 32 grapheme clusters

    // An unset `error` means the record must decode.
    struct Case {
        const char* what;
        HelloShape shape;
        std::optional<ProtoError> error;
    };
    // Lengths in the errors count the whole record, envelope included. A 127-byte name is refused
    // even without a token, at 14 + 23 + 1 + 2 + 1 + 127 = 168 bytes, so the name has its own
    // limit besides the record's. Version 1 has no caps, which leaves room for a 128-byte name in
    // the same 183 bytes.
    const Case cases[] = {
        {"127-byte name makes a 184-byte record",
         {.flags = 1, .caps = 3, .name_bytes = 127},
         ProtoError::length_out_of_range(184, "Hello")},
        {"127-byte name in a short record",
         {.name_bytes = 127},
         ProtoError::length_out_of_range(168, "Hello")},
        {"caps 2", {.caps = 2}, ProtoError::invalid_value("caps RELAY without FEC_RX", 2)},
        {"caps 0x0102: later bits ignored, then refused",
         {.caps = 0x0102},
         ProtoError::invalid_value("caps RELAY without FEC_RX", 0x0102)},
        {"flags 2", {.flags = 2}, ProtoError::invalid_value("Hello flags reserved bits", 2)},
        {"envelope 2, proto_ver 1",
         {.envelope_version = 2, .proto_ver = 1},
         ProtoError::invalid_value("Hello proto_ver differs from envelope version", 1)},
        {"one byte after the name", {.extra = 1}, ProtoError::length_out_of_range(47, "Hello")},
        {"name length past the end",
         {.name_bytes = 4, .name_len = 5},
         ProtoError::length_out_of_range(45, "Hello")},
        {"version 1 with a 128-byte name",
         {.envelope_version = 1, .proto_ver = 1, .flags = 1, .name_bytes = 128},
         std::nullopt},
        {"version 1 with a 129-byte name",
         {.envelope_version = 1, .proto_ver = 1, .name_bytes = 129},
         ProtoError::length_out_of_range(168, "Hello")},
        {"version 0",
         {.envelope_version = 0, .proto_ver = 0, .extra = 2},
         ProtoError::unsupported_version(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = decode(c.shape);
        if (c.error) {
            EXPECT_THAT(result, HoldsError(*c.error));
        } else {
            EXPECT_THAT(result, HoldsValue());
        }
    }
    // The high byte is dropped before the caps are judged and stored: 0x0103 becomes 3. The
    // refusal of 0x0102 above still reports the value as received.
    EXPECT_EQ(value_of(decode({.caps = 0x0103})).caps, 3);
}

TEST(DecodeHello, ReadsOnlyTheFixedPartOfANewerVersion) {
    // 14 + 23 bytes, and two more: a newer body is not ours to read.
    auto newer = decode({.envelope_version = 3, .proto_ver = 3, .extra = 2});
    ASSERT_THAT(newer, HoldsValue());
    EXPECT_FALSE(newer->is_known_version());
    EXPECT_EQ(newer->proto_ver, 3);
    EXPECT_EQ(newer->hello_nonce[1], 0xB1);
    EXPECT_TRUE(newer->name.empty());
    EXPECT_FALSE(newer->token.has_value());

    // 14 + 23 + 1 = 38, one byte short of the 39 accepted above, so even a newer version has a
    // minimum length.
    auto too_short = hello_record({.envelope_version = 3, .proto_ver = 3, .extra = 1});
    EXPECT_THAT(decode_hello(StreamId8{}, 3, too_short),
                HoldsError(ProtoError::length_out_of_range(38, "Hello")));
    const auto record = hello_record({});
    // A single set bit in the last byte is enough to refuse the stream id.
    EXPECT_THAT(decode_hello(StreamId8{{0, 0, 0, 0, 0, 0, 0, 1}}, 2, record),
                HoldsError(ProtoError::invalid_value("Hello stream_id")));
}

TEST(DecodeHello, ADecodedHelloWipesItsTokenWhenReleased) {
    auto decoded = decode({.flags = 1});
    ASSERT_TRUE(decoded.has_value() && decoded->token.has_value());
    // A copy in storage that outlives it, so that its bytes can be read once it is gone.
    alignas(Hello) unsigned char storage[sizeof(Hello)];
    // Placement new keeps the object's lifetime apart from its storage: destroying it runs the
    // destructor but frees nothing.
    Hello* hello = new (storage) Hello(*decoded);
    // The token's offset is taken while the Hello is alive, since `hello->token` must not be
    // touched after destruction.
    const auto token_at = reinterpret_cast<unsigned char*>(hello->token->data()) - storage;
    // Shows that the offset really points at the token; otherwise the zero check below could pass
    // on unrelated bytes.
    ASSERT_TRUE(
        std::all_of(storage + token_at, storage + token_at + 16, [](unsigned char b) { return b == 0x7E; }));
    std::destroy_at(hello);
    EXPECT_TRUE(
        std::all_of(storage + token_at, storage + token_at + 16, [](unsigned char b) { return b == 0; }));
}

TEST(DecodeHello, CleansTheNameAndRefusesOneThatIsNotUtf8) {
    auto record = hello_record({.name_bytes = 3});
    // With no extra bytes the name is the last field, so its three bytes can be overwritten from
    // the end without changing the length byte.
    std::copy_n("\xE3\x85\xA4", 3, record.end() - 3);  // a Hangul filler cleans to nothing
    EXPECT_EQ(value_of(decode_hello(StreamId8{}, 2, record)).name, "Viewer");
    // 0xC3 opens a two-byte sequence that 'z' cannot complete, so the error gives offset 1, after
    // the one good byte 'a'.
    std::copy_n("a\xC3z", 3, record.end() - 3);
    EXPECT_THAT(decode_hello(StreamId8{}, 2, record), HoldsError(ProtoError::invalid_utf8("Hello name", 1)));
    EXPECT_EQ(value_of(decode({.name_bytes = 0})).name, "Viewer");
}

// The name is stored as given, not cleaned, so that the tests can see the encoder deal with it.
Hello sample_hello(std::string name, bool with_token) {
    Hello hello;
    hello.app_version = {0, 12, 345};
    for (std::size_t i = 0; i < 16; ++i) hello.hello_nonce[i] = static_cast<std::uint8_t>(i + 1);
    hello.caps = 3;
    if (with_token) {
        ZeroizingArray<16> token;
        token[0] = 0x55;
        hello.token = token;
    }
    hello.name = std::move(name);
    return hello;
}

// The record without its u16 length, after checking the length.
std::vector<std::uint8_t> unframe(const ZeroizingBytes& framed) {
    EXPECT_GE(framed.size(), 2u);
    // The length is big-endian and leaves out its own two bytes: a 46-byte record is framed as 00
    // 2E and takes 48 bytes.
    EXPECT_EQ(std::size_t(framed[0] << 8 | framed[1]), framed.size() - 2);
    return {framed.begin() + 2, framed.end()};
}

// An error from encoding or from parsing the envelope is returned as if it were the decode result,
// so a HoldsValue check on the outcome covers all three stages.
ProtoResult<ViewerControlMessage> round_trip(std::uint32_t seq, const StreamId8& stream,
                                             const ViewerControlMessage& message) {
    auto framed = encode_viewer_control_message(seq, stream, message);
    if (!framed) return std::unexpected(framed.error());
    const auto record = unframe(*framed);
    auto envelope = parse_envelope(record);
    if (!envelope) return std::unexpected(envelope.error());
    EXPECT_EQ(envelope->version, 2);
    EXPECT_EQ(envelope->seq, seq);
    return decode_viewer_control_message(*envelope, record);
}

TEST(EncodeViewerControlMessage, RoundTripsEveryKind) {
    // Used for every kind but the Hello, which needs the zero stream id.
    const StreamId8 stream{{1, 1, 2, 3, 5, 8, 13, 21}};
    {
        auto got = round_trip(0, StreamId8{}, sample_hello("Ann", true));
        ASSERT_THAT(got, HoldsValue());
        const Hello& hello = std::get<Hello>(*got);
        EXPECT_EQ(hello.name, "Ann");
        EXPECT_EQ(hello.app_version, (AppVersion{0, 12, 345}));
        EXPECT_EQ(hello.hello_nonce, sample_hello("", false).hello_nonce);
        ASSERT_TRUE(hello.token.has_value());
        EXPECT_EQ((*hello.token)[0], 0x55);
        EXPECT_EQ(hello.caps, 3);
        EXPECT_FALSE(std::get<Hello>(value_of(round_trip(0, StreamId8{}, sample_hello("Ann", false))))
                         .token.has_value());
    }
    EXPECT_TRUE(std::holds_alternative<ViewerNoticeB>(value_of(round_trip(1, stream, ViewerNoticeB{}))));
    EXPECT_TRUE(std::holds_alternative<ViewerNoticeC>(value_of(round_trip(2, stream, ViewerNoticeC{}))));
    {
        auto share = std::get<ShareStreams>(
            value_of(round_trip(3, stream, ShareStreams{"https://relay.example.org", false})));
        EXPECT_EQ(share.url, "https://relay.example.org");
        EXPECT_FALSE(share.url_rejected);
        // No URL and a rejected URL both leave `url` unset; `url_rejected` tells them apart.
        auto none = std::get<ShareStreams>(value_of(round_trip(3, stream, ShareStreams{})));
        EXPECT_EQ(none.url, std::nullopt);
        EXPECT_FALSE(none.url_rejected);
    }
    {
        auto failed = std::get<ParentFailed>(
            value_of(round_trip(4, stream, ParentFailed{testkeys::key_of(3), 5, 0xEE})));
        EXPECT_EQ(failed.parent_id, testkeys::key_of(3));
        EXPECT_EQ(failed.reason, 5);
        EXPECT_EQ(failed.detail, 0xEE);
    }
    {
        // The values sit on their upper bounds, and min equals max, which is allowed.
        const ChildReport report{5000, 1'000'000, 1000, 10'000, 10'000, 1000, false};
        auto got = std::get<ChildReport>(value_of(round_trip(5, stream, report)));
        EXPECT_EQ(got.report_a, 5000);
        EXPECT_EQ(got.report_b, 1'000'000u);
        EXPECT_EQ(got.report_min, 10'000);
        EXPECT_EQ(got.report_f, 1000);
        EXPECT_FALSE(got.out_of_range);
    }
}

TEST(EncodeViewerControlMessage, WritesACleanNameOfAtMost126Bytes) {
    auto framed =
        encode_viewer_control_message(0, StreamId8{}, sample_hello("\xE3\x85\xA4\xE3\x85\xA4", false));
    ASSERT_THAT(framed, HoldsValue());
    // Encoding alone does not show the name, so a second one goes through the round trip: a tab
    // and a filler clean to nothing and "Viewer" takes their place.
    EXPECT_EQ(
        std::get<Hello>(value_of(round_trip(0, StreamId8{}, sample_hello("\t\xE3\x85\xA4", false)))).name,
        "Viewer");
    // 60 three-byte letters: cut to 32 clusters and 96 bytes before cleaning.
    std::string long_name;
    for (int i = 0; i < 60; ++i) long_name += "\xE4\xB8\x80";
    auto big = round_trip(0, StreamId8{}, sample_hello(long_name, true));
    ASSERT_THAT(big, HoldsValue());
    // 32 clusters of 3 bytes make 96, although the 180 bytes given would not have fitted the
    // 126-byte limit.
    EXPECT_EQ(std::get<Hello>(*big).name.size(), 96u);
}

TEST(EncodeViewerControlMessage, HoldsTheHelloToSeqZeroAndRefusesBadBodies) {
    const StreamId8 stream{{9}};
    const ProtoError seq_rule = ProtoError::invalid_value("Hello must be exactly the seq-0 message");
    EXPECT_THAT(encode_viewer_control_message(1, StreamId8{}, sample_hello("a", false)),
                HoldsError(seq_rule));
    EXPECT_THAT(encode_viewer_control_message(0, stream, ViewerNoticeB{}), HoldsError(seq_rule));
    EXPECT_THAT(encode_viewer_control_message(0, stream, sample_hello("a", false)),
                HoldsError(ProtoError::invalid_value("Hello stream_id")));
    // Seq and stream are right here, so only the caps can be at fault.
    Hello relay_only = sample_hello("a", false);
    relay_only.caps = kCapsRelay;
    EXPECT_THAT(encode_viewer_control_message(0, StreamId8{}, relay_only),
                HoldsError(ProtoError::invalid_value("caps RELAY without FEC_RX", 2)));
    EXPECT_THAT(encode_viewer_control_message(1, stream, ShareStreams{std::string(129, 'u'), false}),
                HoldsError(ProtoError::length_out_of_range(129, "ShareStreams url")));
    // A URL that is set but empty is an error, unlike an unset one, which encodes as absent.
    EXPECT_THAT(encode_viewer_control_message(1, stream, ShareStreams{std::string(), false}),
                HoldsError(ProtoError::length_out_of_range(0, "ShareStreams url")));
    // Body checks come first: a bad report at seq 0 reports the report.
    EXPECT_THAT(encode_viewer_control_message(0, stream, ChildReport{499, 0, 0, 0, 0, 0, false}),
                HoldsError(ProtoError::invalid_value("ChildReport")));

    // The streamer side applies the same seq rule.
    Envelope envelope{2, kKindViewerNoticeB, 0, stream};
    const auto record = write_envelope(envelope);
    EXPECT_THAT(decode_viewer_control_message(envelope, record), HoldsError(seq_rule));
    envelope = {2, kKindHello, 3, StreamId8{}};
    // hello_record writes seq 0 into the bytes while the envelope passed in says 3. The refusal
    // shows that the rule is applied to the parsed envelope, not to the record.
    EXPECT_THAT(decode_viewer_control_message(envelope, hello_record({})), HoldsError(seq_rule));
}

TEST(ViewerBodies, ShareStreamsParentFailedAndChildReportKeepTheirRules) {
    auto share = [](std::uint8_t flag, std::string_view url) {
        Bytes b;
        b.u8(flag).u8(url.size()).raw({reinterpret_cast<const std::uint8_t*>(url.data()), url.size()});
        return b.v;
    };
    // Gives a length byte with no URL behind it, to show which check comes first.
    auto share_len = [](std::uint8_t flag, std::uint8_t len) { return std::vector<std::uint8_t>{flag, len}; };
    // Flag 0 means no URL, so its length must be 0.
    EXPECT_THAT(decode_share_streams(share_len(0, 3)),
                HoldsError(ProtoError::length_out_of_range(3, "ShareStreams url")));
    EXPECT_THAT(decode_share_streams(share_len(1, 0)),
                HoldsError(ProtoError::length_out_of_range(0, "ShareStreams url")));
    // The range check comes before the read: 129 is reported as out of range, not as truncated.
    EXPECT_THAT(decode_share_streams(share_len(1, 129)),
                HoldsError(ProtoError::length_out_of_range(129, "ShareStreams url")));
    EXPECT_THAT(decode_share_streams(share_len(2, 0)), HoldsError(ProtoError::invalid_value("boolean", 2)));
    // 5 is an acceptable length, so here the missing bytes are the error.
    EXPECT_THAT(decode_share_streams(share_len(1, 5)), HoldsError(ProtoError::truncated(5)));
    // A URL with unacceptable content does not fail the message: it decodes with the URL dropped
    // and `url_rejected` set. Bad framing, as above, does fail it.
    for (std::string_view rejected : {"https://relay.example.org/?a=1", "https://relay.local", "\xFF\xFF"}) {
        auto got = decode_share_streams(share(1, rejected));
        ASSERT_THAT(got, HoldsValue()) << rejected;
        EXPECT_TRUE(got->url_rejected);
        EXPECT_EQ(got->url, std::nullopt);
    }
    auto kept = decode_share_streams(share(1, "https://relay.example.org:443"));
    ASSERT_THAT(kept, HoldsValue());
    EXPECT_EQ(kept->url, "https://relay.example.org:443");

    Bytes failed;
    // A 32-byte key, then reason at index 32 and detail at 33: 34 bytes, the exact length the
    // decoder wants.
    failed.raw(testkeys::key_of(1).bytes).u8(7).u8(9);
    // Reasons 7 and 0 are both read as 1 rather than refused, while 2 is kept.
    EXPECT_EQ(value_of(decode_parent_failed(failed.v)).reason, 1);
    failed.v[32] = 0;
    EXPECT_EQ(value_of(decode_parent_failed(failed.v)).reason, 1);
    failed.v[32] = 2;
    EXPECT_EQ(value_of(decode_parent_failed(failed.v)).reason, 2);
    EXPECT_THAT(decode_parent_failed(std::span(failed.v).first(33)),
                HoldsError(ProtoError::length_out_of_range(33, "ParentFailed")));
    failed.u8(0);
    EXPECT_THAT(decode_parent_failed(failed.v),
                HoldsError(ProtoError::length_out_of_range(35, "ParentFailed")));

    // Packs the six values into the body: 2 + 4 + 2 + 2 + 2 + 2 = 14 bytes.
    auto report = [](std::uint16_t a, std::uint32_t b, std::uint16_t c, std::uint16_t mn, std::uint16_t mx,
                     std::uint16_t f) {
        Bytes out;
        out.u16(a).u32(b).u16(c).u16(mn).u16(mx).u16(f);
        return out.v;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
        bool out_of_range;
    };
    // Each case after the first breaks one rule. The first value stays at 500 where another is
    // tested, because 0 there would already be out of range.
    const Case cases[] = {
        {"all at their bounds", report(500, 1'000'000, 1000, 0, 10'000, 1000), false},
        {"first value 499", report(499, 0, 0, 0, 0, 0), true},
        {"first value 5001", report(5001, 0, 0, 0, 0, 0), true},
        {"second past a million", report(500, 1'000'001, 0, 0, 0, 0), true},
        {"third 1001", report(500, 0, 1001, 0, 0, 0), true},
        {"min above max", report(500, 0, 0, 2, 1, 0), true},
        {"max 10,001", report(500, 0, 0, 0, 10'001, 0), true},
        {"last 1001", report(500, 0, 0, 0, 0, 1001), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = decode_child_report(c.body);
        ASSERT_THAT(got, HoldsValue());
        EXPECT_EQ(got->out_of_range, c.out_of_range);
        ChildReport again = *got;
        // Decoding is lenient and only marks a bad report, but encoding refuses it, so a marked
        // report cannot be sent on.
        EXPECT_EQ(encode_viewer_control_message(1, StreamId8{}, again).has_value(), !c.out_of_range);
    }
    EXPECT_THAT(decode_child_report(std::vector<std::uint8_t>(13)),
                HoldsError(ProtoError::length_out_of_range(13, "ChildReport")));
}

TEST(DecodeViewerControlMessage, ReportsBytesLeftAfterABodyAgainstTheRecord) {
    const StreamId8 stream{{4}};
    // The error gives the size of the whole record, 14 + 1 = 15, not the one byte left over.
    const ProtoError leftover = ProtoError::length_out_of_range(15, "viewer control message");
    Envelope notice{2, kKindViewerNoticeC, 2, stream};
    const auto notice_head = write_envelope(notice);
    std::vector<std::uint8_t> record(notice_head.begin(), notice_head.end());
    record.push_back(0);
    EXPECT_THAT(decode_viewer_control_message(notice, record), HoldsError(leftover));

    Envelope share{2, kKindShareStreams, 2, stream};
    const auto head = write_envelope(share);
    std::vector<std::uint8_t> share_record(head.begin(), head.end());
    // The first two zeros are a complete body, flag 0 and length 0. The third is left over, which
    // makes 14 + 3 = 17.
    share_record.insert(share_record.end(), {0, 0, 0});
    EXPECT_THAT(decode_viewer_control_message(share, share_record),
                HoldsError(ProtoError::length_out_of_range(17, "viewer control message")));
}

}  // namespace
}  // namespace qm::proto
