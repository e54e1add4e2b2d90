/*
 * Converts between the 92 header bytes of a signed frame and a FrameHeader, and signs and verifies
 * them. Decoding and writing pass their values through the same check_fields, so the writer does
 * not produce a header that the decoder refuses. Decoding says nothing about the signature, which
 * verify_frame_signature checks in a separate step on the raw bytes. No state is kept between
 * calls.
 */
#include "transport/frames/frame_header.hpp"

#include <algorithm>

#include "proto/datagram.hpp"
#include "proto/reader.hpp"
#include "proto/writer.hpp"

namespace qm::transport {

namespace {

using proto::ProtoError;

// The order of the tests decides which error a header with several bad fields gets: version 1 with
// codec 9 is reported as a version error.
proto::ProtoResult<void> check_fields(std::uint8_t version, std::uint8_t codec, std::uint8_t flags,
                                      std::uint8_t temporal_layer, std::uint64_t capture_us,
                                      std::uint32_t payload_len) noexcept {
    if (version != kFrameVersion) return std::unexpected(ProtoError::bad_frame_header("frame version", version));
    if (codec < 1 || codec > 3) return std::unexpected(ProtoError::unknown_codec(codec));
    if (flags > 7) return std::unexpected(ProtoError::invalid_value("frame flags reserved bits"));
    // Of the values with bit 2 only 6 passes: 4 lacks bit 1, 7 has bit 0 set, and 5 fails on both
    // counts.
    if ((flags & 4) != 0 && ((flags & 2) == 0 || (flags & 1) != 0)) {
        return std::unexpected(ProtoError::invalid_value("frame flags"));
    }
    if (temporal_layer > 3) return std::unexpected(ProtoError::invalid_value("frame temporal_layer"));
    if (capture_us > proto::kMaxWireTimeUs) return std::unexpected(ProtoError::invalid_value("frame capture_us"));
    if (payload_len == 0 || payload_len > kMaxFramePayload) {
        return std::unexpected(ProtoError::length_out_of_range(payload_len, "frame payload_len"));
    }
    return {};
}

// Most significant byte first: 00 20 00 00 gives 2,097,152. Takes at most 8 bytes, as a ninth
// would shift the first one out; an empty span gives 0.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    return value;
}

}  // namespace

// The span's fixed size guarantees all 92 bytes, so the offsets here need no length test;
// decode_frame makes that test for input of unknown size.
proto::ProtoResult<FrameHeader> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderBytes> bytes) noexcept {
    const std::uint8_t flags = bytes[2];
    const auto capture_us = read_be(bytes.subspan(8, 8));
    const auto payload_len = static_cast<std::uint32_t>(read_be(bytes.subspan(24, 4)));
    if (auto checked = check_fields(bytes[0], bytes[1], flags, bytes[3], capture_us, payload_len); !checked) {
        return std::unexpected(checked.error());
    }
    FrameHeader header;
    // The cast relies on check_fields having limited this byte to 1..3.
    header.codec = static_cast<proto::VideoCodec>(bytes[1]);
    header.flag_bit0 = (flags & 1) != 0;
    header.flag_bit1 = (flags & 2) != 0;
    header.flag_bit2 = (flags & 4) != 0;
    header.temporal_layer = bytes[3];
    header.frame_seq = static_cast<std::uint32_t>(read_be(bytes.subspan(4, 4)));
    header.capture_us = capture_us;
    std::copy_n(bytes.begin() + 16, 8, header.stream_tag.bytes.begin());
    header.payload_len = payload_len;
    return header;
}

proto::ProtoResult<FrameHeader> decode_frame(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() < kFrameHeaderBytes) return std::unexpected(ProtoError::truncated(kFrameHeaderBytes));
    auto header = decode_frame_header(frame.first<kFrameHeaderBytes>());
    if (!header) return header;
    const auto rest = frame.size() - kFrameHeaderBytes;
    // The length must match exactly: with a payload_len of 1,000, a frame of 1,092 bytes passes,
    // and one of 1,091 or 1,093 is refused.
    if (rest != header->payload_len) return std::unexpected(ProtoError::length_out_of_range(rest, "frame payload"));
    return header;
}

// Checks nothing itself; values that break a rule are refused later, in write_signed_frame_header.
FrameHeader streamer_frame_header(proto::VideoCodec codec, bool key_frame, std::uint32_t frame_seq,
                                  std::uint64_t capture_us, const proto::StreamId8& stream_tag,
                                  std::uint32_t payload_len) noexcept {
    FrameHeader header;
    header.codec = codec;
    header.flag_bit1 = key_frame;
    header.flag_bit2 = key_frame;
    header.frame_seq = frame_seq;
    header.capture_us = capture_us;
    header.stream_tag = stream_tag;
    header.payload_len = payload_len;
    return header;
}

proto::ProtoResult<FrameHeaderBytes> write_signed_frame_header(const FrameHeader& header,
                                                               std::span<const std::uint8_t> payload,
                                                               const proto::Signer& signer) {
    // Must come before the narrowing cast: a size of 2^32 + 5 would otherwise turn into 5 and
    // pass.
    if (payload.empty() || payload.size() > kMaxFramePayload) {
        return std::unexpected(ProtoError::length_out_of_range(payload.size(), "frame payload_len"));
    }
    const auto payload_len = static_cast<std::uint32_t>(payload.size());
    // A differing payload_len is refused rather than corrected, so the caller has to set it
    // beforehand.
    if (header.payload_len != payload_len) {
        return std::unexpected(ProtoError::length_out_of_range(payload.size(), "frame payload"));
    }
    if (auto checked = check_fields(kFrameVersion, static_cast<std::uint8_t>(header.codec), header.flags(),
                                    header.temporal_layer, header.capture_us, payload_len);
        !checked) {
        return std::unexpected(checked.error());
    }
    FrameHeaderBytes bytes{};
    bytes[0] = kFrameVersion;
    bytes[1] = static_cast<std::uint8_t>(header.codec);
    bytes[2] = header.flags();
    bytes[3] = header.temporal_layer;
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(header.frame_seq >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(header.capture_us >> (56 - 8 * i));
    std::copy(header.stream_tag.bytes.begin(), header.stream_tag.bytes.end(), bytes.begin() + 16);
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<std::uint8_t>(payload_len >> (24 - 8 * i));
    // Bytes 0..27 must be final by now, since changing one after signing makes verification fail.
    const auto parts = proto::frame_signing_parts(std::span<const std::uint8_t, kFrameHeaderBytes>(bytes), payload);
    const auto signature = signer.sign_parts(parts);
    std::copy(signature.begin(), signature.end(), bytes.begin() + kFrameSignedHeaderBytes);
    return bytes;
}

proto::ProtoResult<void> verify_frame_signature(const proto::VerifyingKey& key,
                                                std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                                std::span<const std::uint8_t> payload) noexcept {
    // Built by the same function as in signing, so both sides cover the same bytes; `header` must
    // therefore be the bytes as received.
    const auto parts = proto::frame_signing_parts(header, payload);
    return proto::verify_signed_parts(key, parts, header.subspan<kFrameSignedHeaderBytes, proto::kSignatureSize>());
}

}  // namespace qm::transport
