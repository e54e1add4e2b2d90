/*
 * Exercises the datagram encoders and decoders with GoogleTest, mostly through tables that pair an
 * input with the error it must give. Small helpers write wire bytes field by field, so a row can
 * break one field and keep the rest well formed. Some rows break two rules at once, and the error
 * that comes back then shows which check runs first. Encoders are held to the same limits as
 * decoders: good messages go through both and are compared, bad ones must be refused. The tests
 * share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "proto/datagram.hpp"
#include "proto/msgs_fixtures.hpp"
#include "proto/reader.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::ErrorOfKind;
using ::qm::testing::ErrorWithField;
using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Field;

using testbytes::Bytes;

// An inclusive bound: the tests below accept kMax itself and refuse kMax + 1.
constexpr std::uint64_t kMax = kMaxWireTimeUs;

// Takes its argument by value, so the caller's bytes stay whole. The vector must not be empty,
// because pop_back on an empty vector is undefined.
std::vector<std::uint8_t> drop_last(std::vector<std::uint8_t> v) {
    v.pop_back();
    return v;
}

// Each row sends a tag and two zero bytes, too short to decode, so the kind of error shows how far
// the datagram got. Tag 1 reaches its decoder when sent to the viewer but is
// DatagramWrongDirection the other way, while tags 3 and 4 reach theirs both ways. Tags 5 and 6
// are known, yet even in their permitted direction they end in DatagramElsewhere.
TEST(DecodeDatagram, AppliesLengthThenTagThenDirection) {
    struct Case {
        std::uint8_t tag;
        bool to_viewer;
        std::optional<ErrorKind> kind;  // nothing: handed to the tag's decoder
    };
    const Case cases[] = {
        {0, true, ErrorKind::UnknownDatagramTag},
        {7, false, ErrorKind::UnknownDatagramTag},
        {255, true, ErrorKind::UnknownDatagramTag},
        {1, true, std::nullopt},
        {1, false, ErrorKind::DatagramWrongDirection},
        {2, true, ErrorKind::DatagramWrongDirection},
        {2, false, std::nullopt},
        {3, true, std::nullopt},
        {3, false, std::nullopt},
        {4, true, std::nullopt},
        {4, false, std::nullopt},
        {5, true, ErrorKind::DatagramElsewhere},
        {5, false, ErrorKind::DatagramWrongDirection},
        {6, true, ErrorKind::DatagramWrongDirection},
        {6, false, ErrorKind::DatagramElsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tag " << int(c.tag) << " to_viewer " << c.to_viewer);
        const std::vector<std::uint8_t> datagram{c.tag, 0, 0};
        auto result = decode_datagram(datagram, c.to_viewer);
        ASSERT_THAT(result, HoldsError());  // three bytes are never a whole message
        if (c.kind) {
            // the tag travels with kinds 13 to 15
            EXPECT_THAT(result, HoldsError(AllOf(ErrorOfKind(*c.kind), Field(&ProtoError::value, c.tag))));
        } else {
            // Either kind will do, since the error now comes from the tag's own decoder. The audio
            // and clock decoders compare the length with their bounds, while the feedback decoder
            // reports a short header as truncated.
            EXPECT_THAT(result, HoldsError(AnyOf(ErrorOfKind(ErrorKind::LengthOutOfRange),
                                                 ErrorOfKind(ErrorKind::Truncated))));
        }
    }
    // With no bytes there is no tag to judge, so the result is Truncated and not an unknown tag.
    EXPECT_THAT(decode_datagram({}, true), HoldsError(ErrorOfKind(ErrorKind::Truncated)));
    std::vector<std::uint8_t> too_long(1101, 9);  // the length rule comes before the tag
    EXPECT_THAT(decode_datagram(too_long, true),
                HoldsError(ProtoError::length_out_of_range(1101, "datagram")));
    // 1100 bytes is the longest length let through: the same unknown tag 9 is now what gets
    // reported.
    std::vector<std::uint8_t> longest(1100, 9);
    EXPECT_THAT(decode_datagram(longest, true), HoldsError(ProtoError::unknown_datagram_tag(9)));
}

// Builds an audio datagram: 15 header bytes (tag 1, u32 sequence, u64 time, u16 length of the
// current packet), then both packets and 64 signature bytes. The previous packet has no length
// field, so a decoder must work it out from what remains. Passing declared puts a length on the
// wire that differs from cur_len; SIZE_MAX means that they agree.
Bytes audio(std::size_t cur_len, std::size_t prev_len, std::uint64_t pts = 1234,
            std::size_t declared = SIZE_MAX) {
    Bytes b;
    b.u8(1)
        .u32(77)
        .u64(pts)
        .u16(declared == SIZE_MAX ? cur_len : declared)
        .fill(cur_len, 0xC)
        .fill(prev_len, 0xD);
    // These 64 bytes are filler, not a real signature. Decoding accepts them, so a decoded packet
    // still has to go through verify_signed_parts.
    b.fill(64, 0x5);
    return b;
}

TEST(AudioDatagram, ViewsBothOpusPacketsAndTheSignatureInPlace) {
    // The decoded packet points into this vector, so it must outlive the packet and must not be
    // resized meanwhile.
    const auto datagram = audio(100, 40).v;
    auto decoded = decode_datagram(datagram, true);
    ASSERT_THAT(decoded, HoldsValue());
    const auto& packet = std::get<AudioPacket>(*decoded);
    EXPECT_EQ(packet.seq, 77u);
    EXPECT_EQ(packet.pts_us, 1234u);
    // Comparing addresses, not contents, proves that nothing was copied. The current packet starts
    // after the 15 header bytes, and the previous one at 15 + 100 = 115.
    EXPECT_EQ(packet.opus_cur.data(), datagram.data() + 15);
    EXPECT_EQ(packet.opus_cur.size(), 100u);
    EXPECT_EQ(packet.opus_prev.data(), datagram.data() + 115);
    EXPECT_EQ(packet.opus_prev.size(), 40u);
    // The signature is located from the end, and the signed bytes are everything before it: 219 -
    // 64 = 155 here.
    EXPECT_EQ(packet.signature().data(), datagram.data() + datagram.size() - 64);
    EXPECT_EQ(packet.signed_bytes().size(), datagram.size() - 64);
}

TEST(AudioDatagram, RefusesLengthsAndFieldsOutsideTheirBounds) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::optional<ProtoError> error;
    };
    // Overwrites the tag in a copy, leaving a datagram that is valid apart from its first byte.
    auto tagged = [](Bytes b, std::uint8_t tag) {
        b.v[0] = tag;
        return b.v;
    };
    // Total length is 15 + cur + prev + 64, so the accepted range runs from 80 (1 and 0) to 1079
    // (500 and 500). The 1080-byte row also has a previous packet of 501, and the error names the
    // total, so that check comes first. In the row declaring 11, the datagram is 89 bytes long and
    // has room for only 89 - 15 - 64 = 10.
    const Case cases[] = {
        {"smallest: one byte, nothing repeated", audio(1, 0).v, std::nullopt},
        {"largest: 500 and 500", audio(500, 500).v, std::nullopt},
        {"79 bytes", drop_last(audio(1, 0).v), ProtoError::length_out_of_range(79, "audio datagram")},
        {"1080 bytes", audio(500, 501).v, ProtoError::length_out_of_range(1080, "audio datagram")},
        {"pts 2^53", audio(10, 0, kMax).v, std::nullopt},
        {"pts 2^53 + 1", audio(10, 0, kMax + 1).v, ProtoError::invalid_value("audio pts_us")},
        {"cur_len 0", audio(0, 1, 5, 0).v, ProtoError::length_out_of_range(0, "audio opus_cur")},
        {"cur_len 501", audio(501, 0).v, ProtoError::length_out_of_range(501, "audio opus_cur")},
        {"cur_len past the signature", audio(10, 0, 5, 11).v,
         ProtoError::length_out_of_range(11, "audio opus_cur")},
        {"prev 501", audio(100, 501).v, ProtoError::length_out_of_range(501, "audio opus_prev")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = decode_audio_datagram(c.datagram);
        if (c.error) {
            EXPECT_THAT(result, HoldsError(*c.error));
        } else {
            EXPECT_THAT(result, HoldsValue());
        }
    }
    // This decoder checks the tag itself and does not rely on decode_datagram having chosen it.
    EXPECT_THAT(decode_audio_datagram(tagged(audio(10, 0), 2)),
                HoldsError(ProtoError::invalid_value("audio tag", 2)));
}

// Signs a real packet, decodes it and rebuilds the signed parts from the decoded views.
// Verification succeeds only if encoder and audio_signing_parts agree on the parts byte for byte.
TEST(AudioDatagram, EncodesSignedOverLabelStreamAndBytesBeforeTheSignature) {
    const auto streamer = testkeys::signer_from(7);
    const StreamId8 stream{{9, 8, 7, 6, 5, 4, 3, 2}};
    const std::vector<std::uint8_t> cur(120, 0x11), prev(80, 0x22);
    auto datagram = encode_audio_datagram(41, kMax, cur, prev, stream, streamer);
    ASSERT_THAT(datagram, HoldsValue());
    EXPECT_EQ(datagram->size(), 15u + 120 + 80 + 64);
    auto packet = decode_audio_datagram(*datagram);
    ASSERT_THAT(packet, HoldsValue());
    EXPECT_EQ(packet->seq, 41u);
    EXPECT_TRUE(std::ranges::equal(packet->opus_cur, cur));
    EXPECT_TRUE(std::ranges::equal(packet->opus_prev, prev));
    const auto key = value_of(parse_public_key(streamer.public_key()));
    EXPECT_THAT(verify_signed_parts(key, audio_signing_parts(stream, *packet), packet->signature()),
                HoldsValue());
    // The stream id is signed in: the same packet on another stream does not verify.
    const StreamId8 other{{9, 8, 7, 6, 5, 4, 3, 3}};
    EXPECT_THAT(verify_signed_parts(key, audio_signing_parts(other, *packet), packet->signature()),
                HoldsError(ProtoError::bad_signature()));

    // The encoder refuses what the decoder would refuse, with the same errors, so an oversized
    // packet or time never gets signed and sent.
    EXPECT_THAT(encode_audio_datagram(1, kMax + 1, cur, prev, stream, streamer),
                HoldsError(ProtoError::invalid_value("audio pts_us")));
    EXPECT_THAT(encode_audio_datagram(1, 0, {}, prev, stream, streamer),
                HoldsError(ProtoError::length_out_of_range(0, "audio opus_cur")));
    EXPECT_THAT(encode_audio_datagram(1, 0, cur, std::vector<std::uint8_t>(501), stream, streamer),
                HoldsError(ProtoError::length_out_of_range(501, "audio opus_prev")));
}

// Only the first 28 of the 92 header bytes are signed. The remaining 64 must stay out of parts[1],
// or the signed bytes would change.
TEST(DatagramSigningParts, FrameCoversLabelFirst28HeaderBytesAndPayload) {
    std::array<std::uint8_t, 92> header{};
    const std::vector<std::uint8_t> payload(300, 1);
    const auto parts = frame_signing_parts(header, payload);
    // The explicit length of 18 keeps the trailing zero byte, which is part of the label. Without
    // it std::string would stop at 17 characters and the comparison would fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts[0].data()), parts[0].size()),
              std::string("quillmere/frame/1\0", 18));
    EXPECT_EQ(parts[1].data(), header.data());
    EXPECT_EQ(parts[1].size(), 28u);
    EXPECT_EQ(parts[2].size(), 300u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kAudioSignLabel.data()), 18),
              std::string("quillmere/audio/1\0", 18));
}

// Defaults give a valid entry as long as first is not later than arrival, so a test names just the
// values it cares about.
FeedbackEntry entry(std::uint64_t first, std::uint64_t arrival, std::uint32_t size = 1000,
                    std::uint64_t ts = 5) {
    return {
        .timestamp_us = ts, .first_arrival_us = first, .arrival_us = arrival, .frame_id = 42, .size = size};
}

// Fills the header with values at or near their limits: 2400 lost frames is the most accepted, and
// count takes the full 32 bits.
Feedback feedback_with(std::initializer_list<FeedbackEntry> entries) {
    Feedback f;
    f.interval_us = 100'000;
    f.count = 0xFFFFFFFF;
    f.lost_frames = 2400;
    // Nothing checks the bound here, so the list must fit in the entries array.
    for (const auto& e : entries) f.entries[f.entry_count++] = e;
    return f;
}

// Covers a round trip, then the decoder's checks one by one, then the same checks in the encoder.
// Rows with several bad fields fix the order: interval, lost frames, entry count, body length.
TEST(Feedback, RoundTripsAndChecksFieldsInOrder) {
    // The second entry sits on its upper limits, with equal arrival times, and must still pass.
    // The size limit is exclusive, hence the - 1.
    const Feedback f = feedback_with({entry(10, 10), entry(kMax, kMax, kFeedbackSizeLimit - 1, kMax)});
    const auto datagram = value_of(encode_feedback(f));
    // One tag byte, a 12-byte header and two entries of 32 bytes each (4 + 8 + 8 + 8 + 4) make 77.
    EXPECT_EQ(datagram.size(), 1u + 12 + 64);
    auto decoded = decode_datagram(datagram, false);
    ASSERT_THAT(decoded, HoldsValue());
    const auto& got = std::get<Feedback>(*decoded);
    EXPECT_EQ(got.interval_us, f.interval_us);
    EXPECT_EQ(got.count, f.count);
    EXPECT_EQ(got.lost_frames, f.lost_frames);
    ASSERT_EQ(got.used_entries().size(), 2u);
    EXPECT_EQ(got.entries[1], f.entries[1]);

    struct Case {
        const char* what;
        Bytes body;
        std::optional<ProtoError> error;
    };
    // Writes the 12-byte header without a tag, because decode_feedback takes the body only. The
    // entry count n is written as given, so it can disagree with the entries that follow.
    auto head = [](std::uint64_t interval, std::uint64_t lost, std::uint64_t n) {
        Bytes b;
        b.u32(interval).u32(7).u16(lost).u16(n);
        return b;
    };
    auto with_entry = [](Bytes b, std::uint64_t ts, std::uint64_t first, std::uint64_t arrival,
                         std::uint64_t size) {
        b.u32(1).u64(ts).u64(first).u64(arrival).u32(size);
        return b;
    };
    // The body must be exactly 12 + 32 * n bytes: one entry needs 44, so 43 is refused. With n =
    // 33 the count is reported although the entries are absent too, so a bad count is never used
    // to work out a length.
    const Case cases[] = {
        {"11 bytes", Bytes{drop_last(head(1, 0, 0).v)}, ProtoError::truncated(2)},
        {"12 bytes, no entries", head(1, 0, 0), std::nullopt},
        {"interval 0", head(0, 9999, 99), ProtoError::invalid_value("feedback interval_us")},
        {"interval 10,000,001", head(10'000'001, 0, 0), ProtoError::invalid_value("feedback interval_us")},
        {"interval 10,000,000", head(10'000'000, 0, 0), std::nullopt},
        {"lost 2401 before a bad count", head(1, 2401, 99),
         ProtoError::invalid_value("feedback lost_frames")},
        {"33 entries", head(1, 0, 33), ProtoError::length_out_of_range(33, "feedback entries")},
        {"one entry, 43-byte body", head(1, 0, 1).fill(31, 0),
         ProtoError::length_out_of_range(43, "feedback body")},
        {"first equal to arrival", with_entry(head(1, 0, 1), 0, 50, 50, 0), std::nullopt},
        {"first one after arrival", with_entry(head(1, 0, 1), 0, 51, 50, 0),
         ProtoError::invalid_value("feedback first_arrival_us after arrival_us")},
        {"timestamp 2^53 + 1", with_entry(head(1, 0, 1), kMax + 1, 0, 0, 0),
         ProtoError::invalid_value("feedback timestamp")},
        {"arrival 2^53 + 1 before ordering", with_entry(head(1, 0, 1), 0, kMax, kMax + 1, 0),
         ProtoError::invalid_value("feedback timestamp")},
        {"size 2,097,245", with_entry(head(1, 0, 1), 0, 0, 0, kFeedbackSizeLimit),
         ProtoError::invalid_value("feedback size")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = decode_feedback(c.body.v);
        if (c.error) {
            EXPECT_THAT(result, HoldsError(*c.error));
        } else {
            EXPECT_THAT(result, HoldsValue());
        }
    }

    Feedback bad = feedback_with({entry(11, 10)});
    EXPECT_THAT(encode_feedback(bad),
                HoldsError(ProtoError::invalid_value("feedback first_arrival_us after arrival_us")));
    bad = feedback_with({});
    bad.interval_us = 0;
    EXPECT_THAT(encode_feedback(bad), HoldsError(ProtoError::invalid_value("feedback interval_us")));
    // A full report is 1 + 12 + 32 * 32 = 1037 bytes, which stays under the 1100-byte datagram
    // limit. Raising the entry limit by two would break that.
    Feedback full = feedback_with({});
    for (std::size_t i = 0; i < kMaxFeedbackEntries; ++i) full.entries[full.entry_count++] = entry(i, i + 1);
    const auto largest = value_of(encode_feedback(full));
    EXPECT_EQ(largest.size(), 1u + 12 + 32 * 32);
    EXPECT_EQ(std::get<Feedback>(value_of(decode_datagram(largest, false))).entry_count, 32);
}

// Pings and pongs have fixed sizes, 13 and 29 bytes, and their times must not exceed kMax. A pong
// must also have t2 no earlier than t1.
TEST(ClockMessages, RoundTripAndCheckTimesAndLengths) {
    const ClockPing ping{0xCAFEBABE, kMax};
    const auto ping_bytes = value_of(encode_clock_ping(ping));
    EXPECT_EQ(std::get<ClockPing>(value_of(decode_datagram(ping_bytes, true))), ping);
    EXPECT_EQ(std::get<ClockPing>(value_of(decode_datagram(ping_bytes, false))), ping);

    const ClockPong pong{7, 1, 500, 500};  // t1 equal to t2 passes
    const auto pong_bytes = value_of(encode_clock_pong(pong));
    EXPECT_EQ(pong_bytes[0], 4);
    EXPECT_EQ(std::get<ClockPong>(value_of(decode_datagram(pong_bytes, false))), pong);

    EXPECT_THAT(encode_clock_pong({7, 1, 501, 500}),
                HoldsError(ProtoError::invalid_value("ClockPong t2_us before t1_us")));
    // The times are checked before their order.
    EXPECT_THAT(encode_clock_pong({7, kMax + 1, 501, 500}),
                HoldsError(ProtoError::invalid_value("clock timestamp")));
    EXPECT_THAT(encode_clock_ping({1, kMax + 1}), HoldsError(ProtoError::invalid_value("clock timestamp")));

    Bytes late_pong;
    // The last two times are in order here, so only the range check can refuse this pong; the next
    // one is in range but reversed.
    late_pong.u8(4).u32(1).u64(0).u64(kMax).u64(kMax + 1);
    EXPECT_THAT(decode_datagram(late_pong.v, true), HoldsError(ProtoError::invalid_value("clock timestamp")));
    Bytes reversed;
    reversed.u8(4).u32(1).u64(0).u64(10).u64(9);
    EXPECT_THAT(decode_datagram(reversed.v, true),
                HoldsError(ProtoError::invalid_value("ClockPong t2_us before t1_us")));
    Bytes late_ping;
    late_ping.u8(3).u32(1).u64(kMax + 1);
    EXPECT_THAT(decode_datagram(late_ping.v, false),
                HoldsError(ProtoError::invalid_value("clock timestamp")));

    // Copied into a vector so that a byte can be added: 13 + 1 = 14 is refused, so trailing bytes
    // are not ignored.
    std::vector<std::uint8_t> long_ping(ping_bytes.begin(), ping_bytes.end());
    long_ping.push_back(0);
    EXPECT_THAT(decode_datagram(long_ping, true),
                HoldsError(ProtoError::length_out_of_range(14, "ClockPing")));
    std::vector<std::uint8_t> short_pong(pong_bytes.begin(), pong_bytes.end() - 1);
    EXPECT_THAT(decode_datagram(short_pong, true),
                HoldsError(ProtoError::length_out_of_range(28, "ClockPong")));
}

// The highest accepted block is 3 and the highest accepted count is 217; one more of either is
// refused in both directions.
TEST(BlockRequest, RoundTripsAndRefusesWhatTheReceiveTaskDrops) {
    const BlockRequest request{0x01020304, 3, 217};
    const auto bytes = value_of(encode_block_request(request));
    // Spells out the wire form: tag 6, the 32-bit number with its high byte first, then one byte
    // each for block and count.
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 7>{6, 1, 2, 3, 4, 3, 217}));
    EXPECT_THAT(decode_block_request(bytes), HoldsValue(request));
    EXPECT_THAT(decode_block_request(std::vector<std::uint8_t>{6, 0, 0, 0, 0, 4, 0}),
                HoldsError(ErrorWithField("BlockRequest block")));
    EXPECT_THAT(decode_block_request(std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 218}),
                HoldsError(ErrorWithField("BlockRequest count")));
    EXPECT_THAT(decode_block_request(std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0}),
                HoldsError(ProtoError::length_out_of_range(8, "BlockRequest")));
    EXPECT_THAT(encode_block_request({1, 4, 0}), HoldsError());
    EXPECT_THAT(encode_block_request({1, 0, 218}), HoldsError());
}

}  // namespace
}  // namespace qm::proto
