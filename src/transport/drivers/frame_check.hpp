#pragma once
// The viewer's check of every received frame before it goes to the player: the frame must belong to the
// stream being watched (the 8-byte tag of the streamer's admission) and carry the streamer's signature over
// its label, fixed header bytes and payload. A frame that fails is dropped by the caller.
//
// A frame stream that broke the frame format (the intake hands its bytes on with `format_error`) is judged
// in this order: shorter than the stream field (24 bytes): refused as media anomaly kind 2; another stream's
// tag: dropped; shorter than the 92-byte header: kind 2; then the signature over what was read (label,
// bytes 0..27, the bytes after the header; the signature is bytes 28..91): a bad one is a bad signature;
// with a valid one, a header refused for its version (`ProtoError` kind 4) is kind 1, one refused for its
// signature (kind 16) kind 0, any other breach kind 2.

#include <cstdint>
#include <optional>

#include "proto/envelope.hpp"
#include "proto/ids.hpp"
#include "transport/frames/received_frame.hpp"

namespace qm::transport {

// BadSignature: refused (a bad signature, or, with a `format_anomaly`, a breach of the frame format).
enum class FrameCheck : std::uint8_t { Accepted = 0, OtherStream = 1, BadSignature = 2 };

struct FrameVerdict {
    FrameCheck check{FrameCheck::Accepted};
    // A refused frame that broke the format without a bad signature: the media anomaly kind it counts as.
    std::optional<std::uint8_t> format_anomaly;
    friend bool operator==(const FrameVerdict&, const FrameVerdict&) = default;
};

class StreamFrameChecker {
  public:
    StreamFrameChecker(const proto::VerifyingKey& streamer, const proto::StreamId8& stream_tag)
        : streamer_(streamer), tag_(stream_tag) {}
    FrameVerdict judge(const ReceivedFrame& frame) const noexcept;
    FrameCheck check(const ReceivedFrame& frame) const noexcept { return judge(frame).check; }

  private:
    FrameVerdict judge_broken(const ReceivedFrame& frame, proto::ErrorKind error) const noexcept;

    proto::VerifyingKey streamer_;
    proto::StreamId8 tag_;
};

}  // namespace qm::transport
