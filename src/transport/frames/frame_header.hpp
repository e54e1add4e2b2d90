#pragma once
// The signed frame: a fixed 92-byte header, then the payload (one encoded access unit).
//
//   offset width field           rule on decoding
//   0      1     version         2
//   1      1     codec           1 H264, 2 Hevc, 3 Av1
//   2      1     flags           bits 3..7 clear; bit 2 only with bit 1 and without bit 0 (0,1,2,3,6 pass)
//   3      1     temporal_layer  0..3
//   4      4     frame_seq       any
//   8      8     capture_us      at most 2^53
//   16     8     stream_tag      any (raw bytes)
//   24     4     payload_len     1..2,097,152
//   28     64    signature       Ed25519 over "quillmere/frame/1\0", bytes 0..27 and the whole payload
//
// Integers are big-endian. Decoding stops at the first failed rule, in the order of the table; the
// signature is not part of decoding (the watch verifies it with `verify_frame_signature`).
//
// Errors (proto::ProtoError):
// - kind 4 (BadFrameHeader) "frame version", carrying the version byte;
// - kind 12 (UnknownCodec), carrying the codec byte;
// - kind 3 "frame flags reserved bits", "frame flags", "frame temporal_layer", "frame capture_us";
// - kind 2 "frame payload_len" carrying the length, "frame payload" carrying the bytes actually present;
// - kind 16 from `verify_frame_signature`.
// Writing applies the same value rules and refuses with the same errors.
//
// Key frames: the writer sets flags 6 (bits 1 and 2) on key frames and 0 otherwise, and never bit 0;
// readers take bit 1 as "key frame".

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/control_message.hpp"
#include "proto/envelope.hpp"
#include "proto/error.hpp"
#include "proto/ids.hpp"
#include "proto/signer.hpp"

namespace qm::transport {

inline constexpr std::size_t kFrameHeaderBytes = 92;
inline constexpr std::size_t kFrameSignedHeaderBytes = 28;
inline constexpr std::uint32_t kMaxFramePayload = 2'097'152;
inline constexpr std::size_t kMaxSignedFrame = kFrameHeaderBytes + kMaxFramePayload;  // 2,097,244
inline constexpr std::uint8_t kFrameVersion = 2;
inline constexpr std::uint8_t kKeyFrameFlags = 6;

struct FrameHeader {
    proto::VideoCodec codec{proto::VideoCodec::H264};
    bool flag_bit0{false};
    bool flag_bit1{false};
    bool flag_bit2{false};
    std::uint8_t temporal_layer{0};
    std::uint32_t frame_seq{0};
    std::uint64_t capture_us{0};
    proto::StreamId8 stream_tag{};
    std::uint32_t payload_len{0};

    bool key_frame() const noexcept { return flag_bit1; }
    std::uint8_t flags() const noexcept {
        return static_cast<std::uint8_t>((flag_bit0 ? 1 : 0) | (flag_bit1 ? 2 : 0) | (flag_bit2 ? 4 : 0));
    }
    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

using FrameHeaderBytes = std::array<std::uint8_t, kFrameHeaderBytes>;

proto::ProtoResult<FrameHeader> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderBytes> bytes) noexcept;

// A whole signed frame: the header, then exactly `payload_len` bytes. Input shorter than the header is
// kind 0 (truncated), so that no caller can make it read past the given bytes.
proto::ProtoResult<FrameHeader> decode_frame(std::span<const std::uint8_t> frame) noexcept;

// The header for `payload` (its length fills payload_len), signed with `signer`. Refuses a header that
// breaks a decoding rule, and a payload of 0 or more than 2 MiB.
proto::ProtoResult<FrameHeaderBytes> write_signed_frame_header(const FrameHeader& header,
                                                               std::span<const std::uint8_t> payload,
                                                               const proto::Signer& signer);

// The streamer's header for one encoded frame: version 2, flags 6 on key frames else 0, layer 0.
FrameHeader streamer_frame_header(proto::VideoCodec codec, bool key_frame, std::uint32_t frame_seq,
                                  std::uint64_t capture_us, const proto::StreamId8& stream_tag,
                                  std::uint32_t payload_len) noexcept;

// Checks the signature in header bytes 28..91 over the label, bytes 0..27 and `payload`.
proto::ProtoResult<void> verify_frame_signature(const proto::VerifyingKey& key,
                                                std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                                std::span<const std::uint8_t> payload) noexcept;

}  // namespace qm::transport
