/*
 * Tests the fixed 92-byte header in front of each frame: decoding its fields, checking a whole
 * frame's length, and signing and verifying it. The decoding tests start from valid bytes and
 * spoil them to see which error comes first. Decoding does not check the signature; that is a
 * separate step which needs the key and the payload. The writer is held to the same limits as the
 * reader, so it cannot produce a header that would be refused.
 */
#include "transport/frames/frame_header.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "proto/reader.hpp"
#include "support/proto_matchers.hpp"

namespace qm::transport {
namespace {

using proto::ErrorKind;
using proto::ProtoError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// A header with every field valid, as bytes, to be spoilt one field at a time.
FrameHeaderBytes valid_header(std::uint32_t payload_len = 5) {
    // All other bytes stay zero, the signature included, and the header still decodes.
    FrameHeaderBytes b{};
    b[0] = 2;
    b[1] = 1;
    b[2] = 0;
    b[3] = 0;
    // The length is stored high byte first; the default of 5 ends up in byte 27 alone.
    b[24] = static_cast<std::uint8_t>(payload_len >> 24);
    b[25] = static_cast<std::uint8_t>(payload_len >> 16);
    b[26] = static_cast<std::uint8_t>(payload_len >> 8);
    b[27] = static_cast<std::uint8_t>(payload_len);
    return b;
}

// The capture time fills bytes 8 to 15, high byte first: the shift runs from 56 down to 0.
void put_capture(FrameHeaderBytes& b, std::uint64_t us) {
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(us >> (56 - 8 * i));
}

struct DecodeCase {
    const char* name;
    std::uint8_t version, codec, flags, layer;
    std::uint64_t capture_us;
    std::uint32_t payload_len;
    std::optional<ProtoError> error;  // none: decodes
};

constexpr std::uint64_t k2p53 = 9007199254740992ULL;

// Where a row spoils several fields, the expected error tells which check runs first: the version
// before all else, the codec before the flags, and the reserved flag bits before the other flag
// rules.
TEST(FrameHeader, DecodeOrderTable) {
    // The flags 0, 1, 2, 3 and 6 are accepted. Bit 2 needs bit 1 set and bit 0 clear, so 4, 5 and
    // 7 fail. 13 is 8 + 4 + 1 and breaks that rule too, but its reserved bit 3 is reported.
    const std::vector<DecodeCase> cases = {
        {"valid", 2, 1, 0, 0, 0, 1, std::nullopt},
        {"key frame flags", 2, 3, 6, 3, k2p53, 2'097'152, std::nullopt},
        {"flags 1", 2, 1, 1, 0, 0, 1, std::nullopt},
        {"flags 2", 2, 1, 2, 0, 0, 1, std::nullopt},
        {"flags 3", 2, 2, 3, 0, 0, 1, std::nullopt},
        {"version 3 before all", 3, 0, 0xFF, 9, k2p53 + 1, 0, ProtoError::bad_frame_header("frame version", 3)},
        {"codec 0 before flags", 2, 0, 5, 0, 0, 1, ProtoError::unknown_codec(0)},
        {"codec 4", 2, 4, 0, 0, 0, 1, ProtoError::unknown_codec(4)},
        {"flags 4", 2, 1, 4, 0, 0, 1, ProtoError::invalid_value("frame flags")},
        {"flags 5", 2, 1, 5, 0, 0, 1, ProtoError::invalid_value("frame flags")},
        {"flags 7", 2, 1, 7, 0, 0, 1, ProtoError::invalid_value("frame flags")},
        {"flags 8", 2, 1, 8, 0, 0, 1, ProtoError::invalid_value("frame flags reserved bits")},
        {"flags 13 reserved first", 2, 1, 13, 9, 0, 1, ProtoError::invalid_value("frame flags reserved bits")},
        {"layer 4", 2, 1, 0, 4, 0, 1, ProtoError::invalid_value("frame temporal_layer")},
        {"capture 2^53+1", 2, 1, 0, 0, k2p53 + 1, 1, ProtoError::invalid_value("frame capture_us")},
        {"payload 0", 2, 1, 0, 0, 0, 0, ProtoError::length_out_of_range(0, "frame payload_len")},
        {"payload 2MiB+1", 2, 1, 0, 0, 0, 2'097'153, ProtoError::length_out_of_range(2'097'153, "frame payload_len")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = valid_header(c.payload_len);
        b[0] = c.version;
        b[1] = c.codec;
        b[2] = c.flags;
        b[3] = c.layer;
        put_capture(b, c.capture_us);
        // The bytes are rebuilt for each row, so nothing spoilt in one row carries over to the
        // next.
        auto decoded = decode_frame_header(b);
        if (c.error) {
            EXPECT_THAT(decoded, HoldsError(*c.error));
        } else {
            ASSERT_THAT(decoded, HoldsValue());
            EXPECT_EQ(decoded->flags(), c.flags);
            EXPECT_EQ(decoded->temporal_layer, c.layer);
            EXPECT_EQ(decoded->capture_us, c.capture_us);
            EXPECT_EQ(decoded->payload_len, c.payload_len);
        }
    }
}

// 6 is binary 110, so bits 1 and 2 are set and bit 0 is clear.
TEST(FrameHeader, KeyFrameFlagsGiveBitsOneAndTwo) {
    auto b = valid_header();
    b[2] = 6;
    auto decoded = decode_frame_header(b);
    ASSERT_THAT(decoded, HoldsValue());
    EXPECT_FALSE(decoded->flag_bit0);
    EXPECT_TRUE(decoded->flag_bit1);
    EXPECT_TRUE(decoded->flag_bit2);
    EXPECT_TRUE(decoded->key_frame());
}

// The header promises 10 bytes. One too few and one too many are both refused, and the error gives
// the length actually found, not the promised one.
TEST(FrameHeader, WholeFrameMustCarryExactlyThePayload) {
    auto header = valid_header(10);
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.resize(92 + 9);
    EXPECT_THAT(decode_frame(frame), HoldsError(ProtoError::length_out_of_range(9, "frame payload")));
    frame.resize(92 + 11);
    EXPECT_THAT(decode_frame(frame), HoldsError(ProtoError::length_out_of_range(11, "frame payload")));
    frame.resize(92 + 10);
    EXPECT_THAT(decode_frame(frame), HoldsValue());
    // One byte short of the header itself, the error is a truncation that names the 92 bytes
    // needed, as there is no length field to compare with yet.
    EXPECT_THAT(decode_frame(std::span(frame).first(91)), HoldsError(ProtoError::truncated(92)));
}

// The members depend on each other in this order: the seed makes the signer, whose public key is
// parsed into the verifying key. Moving key above signer would read an object not yet built.
struct FrameSignature : ::testing::Test {
    std::array<std::uint8_t, 32> seed{7};
    proto::Ed25519Signer signer{seed};
    proto::VerifyingKey key = *proto::parse_public_key(signer.public_key());
    // Written with parentheses on purpose: braces would make a vector of two bytes instead of 300.
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(300, 0xAB);
    proto::StreamId8 tag{{1, 2, 3, 4, 5, 6, 7, 8}};
};

TEST_F(FrameSignature, WrittenHeaderRoundTripsAndVerifiesOverThePayload) {
    // The third argument is the largest 32-bit value, to show that it survives writing and reading
    // uncut.
    auto header = streamer_frame_header(proto::VideoCodec::H264, true, 0xFFFFFFFF, 123456, tag, 300);
    auto bytes = write_signed_frame_header(header, payload, signer);
    ASSERT_THAT(bytes, HoldsValue());
    EXPECT_EQ((*bytes)[2], kKeyFrameFlags);
    EXPECT_THAT(decode_frame_header(*bytes), HoldsValue(header));
    EXPECT_THAT(verify_frame_signature(key, *bytes, payload), HoldsValue());

    // The signature covers the payload and every fixed header byte.
    auto spoilt_payload = payload;
    // A single flipped bit in the last byte shows that the signature reaches to the very end of
    // the payload.
    spoilt_payload[299] ^= 1;
    EXPECT_THAT(verify_frame_signature(key, *bytes, spoilt_payload),
                HoldsError(qm::testing::ErrorOfKind(ErrorKind::BadSignature)));
    auto spoilt_header = *bytes;
    // Byte 16 lies between the capture time and the payload length, ahead of the signature, and
    // changing it must spoil the signature as well.
    spoilt_header[16] ^= 1;
    EXPECT_THAT(verify_frame_signature(key, spoilt_header, payload),
                HoldsError(qm::testing::ErrorOfKind(ErrorKind::BadSignature)));
}

// Each header here has one fault, so the error shows which rule stopped it. No signed bytes come
// back in these cases.
TEST_F(FrameSignature, WriterRefusesWhatTheReaderWouldRefuse) {
    auto header = streamer_frame_header(proto::VideoCodec::H264, false, 1, proto::kMaxWireTimeUs + 1, tag, 300);
    EXPECT_THAT(write_signed_frame_header(header, payload, signer),
                HoldsError(ProtoError::invalid_value("frame capture_us")));
    // The header says 299 while the payload has 300 bytes, and the error names the real size.
    header = streamer_frame_header(proto::VideoCodec::H264, false, 1, 0, tag, 299);
    EXPECT_THAT(write_signed_frame_header(header, payload, signer),
                HoldsError(ProtoError::length_out_of_range(300, "frame payload")));
    // Header and payload agree on zero here, so it is the lower limit of the length that refuses
    // it, not a mismatch.
    header.payload_len = 0;
    EXPECT_THAT(write_signed_frame_header(header, {}, signer),
                HoldsError(ProtoError::length_out_of_range(0, "frame payload_len")));
}

}  // namespace
}  // namespace qm::transport
