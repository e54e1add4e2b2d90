#pragma once
// The encode thread, `media-encode`: one per running video pipeline, spawned by the pacer thread.
//
// It opens the encoder for the size the pacer chose, answers once on the ready channel (two handles on the
// EncoderControl block it made, or the start's error), then encodes every EncodeRequest one at a time and
// offers each finished frame to the frame channel without waiting. A request whose size differs from the
// encoder's reopens the encoder first (EncoderResized is posted and the frame becomes a key frame). It ends
// when every request sender is gone (the queued request is still encoded first), with Closed when the frame
// channel's receiver is gone (no event), or with the first error (EncoderFailed is posted first).
//
// Guarantees:
// - Exactly one answer on the ready channel, before the first request is taken.
// - The frame channel is never waited on: a full channel skips the request before encoding
//   (encoder_skipped) or drops the encoded frame (encoder_dropped, and the next frame is a key frame).
// - Nothing is allocated per frame once warm, outside the encoder library.
// - The thread signals its end as its very last act, so `join_for` learns it within its limit.

#include <cstdint>
#include <expected>
#include <memory>

#include "media/device.hpp"
#include "media/encoder/encode_request.hpp"
#include "media/encoder/encode_stats.hpp"
#include "media/encoder/encoded_frame.hpp"
#include "media/encoder/encoder_events.hpp"
#include "media/encoder/transform.hpp"
#include "media/error.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::media {

inline constexpr const char* kEncodeThreadName = "media-encode";

struct EncodeThreadArgs {
    rt::ThreadSender<EncodedVideoFrame> frames;  // capacity kFrameChannelCapacity
    std::shared_ptr<EncoderEventSink> events;    // may be null: events are then dropped
    rt::Instant epoch{};                         // the pipeline epoch
    CaptureDevice device;                        // every encoder is opened on its adapter
    std::shared_ptr<EncodeStats> stats;          // the pipeline's encoder counters
    std::uint32_t width{0};                      // encode size the pacer chose
    std::uint32_t height{0};
    std::uint32_t start_bitrate{0};              // bit/s
    std::uint16_t fps{60};                       // 10 .. 120
    VideoCodec codec{VideoCodec::H264};
    rt::ThreadSender<EncoderReady> ready;        // capacity kEncoderReadyCapacity
    rt::ThreadReceiver<EncodeRequest> requests;  // capacity kEncodeRequestCapacity
    std::shared_ptr<EncoderRegistry> registry;   // null: the system's encoders (default_encoder_registry)
    std::shared_ptr<rt::Clock> clock;            // null: the real clock
};

// The system's encoders: the libavcodec back end's candidates for each codec.
std::shared_ptr<EncoderRegistry> default_encoder_registry();

// The thread body, callable on any thread. The result: finished (every request sender gone) or the error
// that ended it (Closed when the frame channel's receiver went away).
std::expected<void, MediaError> encode_thread_main(EncodeThreadArgs args);

class EncodeThread {
  public:
    // Starts `media-encode` running encode_thread_main. Errors: Hresult "CreateThread".
    static std::expected<EncodeThread, MediaError> spawn(EncodeThreadArgs args);

    EncodeThread(EncodeThread&&) noexcept = default;
    EncodeThread& operator=(EncodeThread&&) noexcept = default;
    ~EncodeThread();

    // Waits up to `limit` for the thread's end, then joins it and gives its result (ThreadPanicked
    // "media-encode" when it panicked); past the limit it leaves the thread running detached and gives
    // ThreadTimeout "media-encode". A second call gives Closed.
    std::expected<void, MediaError> join_for(rt::Duration limit);

  private:
    struct Outcome;
    EncodeThread() = default;
    sys::NamedThread thread_;
    std::shared_ptr<Outcome> outcome_;
    std::unique_ptr<rt::DoneWaiter> done_;
};

}  // namespace qm::media
