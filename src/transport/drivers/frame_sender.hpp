#pragma once
// The streamer's side of frame streams for one viewer: signing each encoded frame once, and sending a
// signed frame on its own unidirectional stream.
//
// `StreamFrameSigner` fills every header as the streamer must: version 2, the encoder's codec, flags 6 on
// key frames and 0 otherwise, temporal layer 0, a frame number that starts at 0 and goes up by one per
// frame (wrapping at 2^32), the capture time and the live stream's 8-byte tag; it refuses (and numbers
// nothing for) a frame that breaks a header rule. The signature covers the label, the 28 fixed header bytes
// and the whole payload. The signed frame is one shared buffer, sent unchanged to every viewer.
//
// `send_frame_on_stream`:
// - skips a frame whose deadline has already passed (`Late`);
// - opens a stream with the frame's priority (`frame_stream_priority`: newer frames and key frames go
//   first), writes the signed frame and finishes the stream: at once, with no timer armed, where stream
//   credit and send window allow it; otherwise racing the deadline: a stream given up before it was
//   finished is reset with code 1 and counted in `frame_streams_abandoned` when the reset is accepted
//   (`Abandoned`); so is a stream after a write error or the viewer's stop (the layer may have reset it
//   already, and then refuses), and one whose send is abandoned mid-write (its task destroyed or aborted);
// - hands a finished stream to the link's frame send queue (`Sent`), which resets it at the deadline if it
//   is still being sent;
// - logs "frame stream stopped by the receiver" (`Stopped`) and "frame stream closed before finish"
//   (`Closed`) at debug level under `transport::frames`; a lost connection is `Lost`.

#include <memory>

#include "p2p/bytes.hpp"
#include "p2p/quic.hpp"
#include "proto/error.hpp"
#include "proto/signer.hpp"
#include "rt/clock.hpp"
#include "transport/frames/frame_header.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

struct SignedFrame {
    p2p::SharedBytes bytes;  // header, then payload
    FrameHeader header;
};

class StreamFrameSigner {
  public:
    StreamFrameSigner(std::shared_ptr<const proto::Signer> signer, proto::VideoCodec codec,
                      const proto::StreamId8& stream_tag)
        : signer_(std::move(signer)), codec_(codec), tag_(stream_tag) {}

    proto::ProtoResult<SignedFrame> sign(std::span<const std::uint8_t> payload, bool key_frame,
                                         std::uint64_t capture_us);
    std::uint32_t next_frame_seq() const noexcept { return next_seq_; }
    // Gives up the next number for a frame that is dropped before signing, so viewers see the gap.
    void skip_frame() noexcept { ++next_seq_; }

  private:
    std::shared_ptr<const proto::Signer> signer_;
    proto::VideoCodec codec_;
    proto::StreamId8 tag_;
    std::uint32_t next_seq_{0};
};

enum class FrameSendOutcome : std::uint8_t { Sent, Late, Abandoned, Stopped, Closed, Lost };

inline constexpr std::uint32_t kNewestFramePriority = 2'146'435'071;
inline constexpr std::int32_t kKeyFramePriorityBoost = 1 << 20;

// The frame number, at most kNewestFramePriority, plus kKeyFramePriorityBoost for a key frame: at most
// 2^31 - 1.
constexpr std::int32_t frame_stream_priority(std::uint32_t frame_seq, bool key_frame) noexcept {
    const auto base = static_cast<std::int32_t>(frame_seq < kNewestFramePriority ? frame_seq : kNewestFramePriority);
    return key_frame ? base + kKeyFramePriorityBoost : base;
}

p2p::Task<FrameSendOutcome> send_frame_on_stream(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                                 rt::Instant deadline);

}  // namespace qm::transport
