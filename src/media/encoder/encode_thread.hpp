#pragma once
// The encode thread, `media-encode`: one per running video pipeline, started by the pacer thread through
// its encoder launcher.
//
// It opens the encoder for the size the pacer chose, answers once on the ready channel (the EncoderControl
// block it made, or the start's error), then encodes every EncodeRequest one at a time and offers each
// finished frame to the frame channel without waiting. A request whose size differs from the encoder's
// reopens the encoder first (EncoderResized is posted and the frame becomes a key frame). It ends when every
// request sender is gone (the queued request is still encoded first), with Closed when the frame channel's
// receiver is gone (no event), or with the first error (EncoderFailed is posted first).
//
// Guarantees:
// - Exactly one answer on the ready channel, before the first request is taken.
// - The frame channel is never waited on: a full channel skips the request before encoding
//   (encoder_skipped) or drops the encoded frame (encoder_dropped, and the next frame is a key frame).
// - The thread signals its end as its very last act, so `join_for` learns it within its limit.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "media/device.hpp"
#include "media/encoder/encoded_frame.hpp"
#include "media/encoder/transform.hpp"
#include "media/error.hpp"
#include "media/pipeline/encoder_launch.hpp"
#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::media {

// The encode thread's one answer at start-up: the control block, or the error that ended its start.
using EncoderReady = std::expected<std::shared_ptr<EncoderControl>, MediaError>;

struct EncodeThreadArgs {
    rt::ThreadSender<EncodedVideoFrame> frames;  // capacity kFrameChannelCapacity
    std::optional<EventSink> events;             // none: events are dropped
    rt::Instant epoch{};                         // the pipeline epoch
    CaptureDevice device;                        // every encoder is opened on its adapter
    std::shared_ptr<PipelineStats> stats;
    std::uint32_t width{0};                      // encode size the pacer chose
    std::uint32_t height{0};
    std::uint32_t start_bitrate{0};              // bit/s
    std::uint16_t fps{60};                       // 10 .. 120
    VideoCodec codec{VideoCodec::H264};
    rt::ThreadSender<EncoderReady> ready;        // capacity 1
    rt::ThreadReceiver<EncodeRequest> requests;  // capacity 1
    std::shared_ptr<EncoderRegistry> registry;   // null: the system's encoders (default_encoder_registry)
    std::shared_ptr<rt::Clock> clock;            // null: the real clock
};

// The system's encoders: the libavcodec back end's candidates for each codec.
std::shared_ptr<EncoderRegistry> default_encoder_registry();

// The thread body, callable on any thread. The result: finished (every request sender gone) or the error
// that ended it (Closed when the frame channel's receiver went away).
std::expected<void, MediaError> encode_thread_main(EncodeThreadArgs args);

class EncodeThread final : public EncoderJoin {
  public:
    // Starts `media-encode` running encode_thread_main. Errors: Hresult "CreateThread".
    static std::expected<std::unique_ptr<EncodeThread>, MediaError> spawn(EncodeThreadArgs args);
    ~EncodeThread() override;

    // Waits up to `limit` for the thread's end, then joins it and gives its result (ThreadPanicked
    // "media-encode" when it panicked); past the limit it leaves the thread running detached and gives
    // ThreadTimeout "media-encode". A second call gives Closed.
    std::expected<void, MediaError> join_for(rt::Duration limit) override;
    // Whether the thread has ended (its end signal was given).
    bool finished() const;

  private:
    struct Outcome;
    EncodeThread() = default;
    sys::NamedThread thread_;
    std::shared_ptr<Outcome> outcome_;
    std::unique_ptr<rt::DoneWaiter> done_;
};

// Starts the encode thread for the pacer and waits up to `ready_limit` for its answer: the control block
// with the thread's handle; or the start's error (the thread is then given 5 s to end); or, without an
// answer, the thread's own error or ThreadPanicked "media-encode" when it ended, ThreadTimeout
// "media-encode" (left running detached) when it did not.
std::expected<StartedEncoder, MediaError> launch_encode_thread(EncoderLaunch launch,
                                                               rt::ThreadSender<EncodedVideoFrame> frames,
                                                               rt::Duration ready_limit,
                                                               std::shared_ptr<EncoderRegistry> registry = nullptr,
                                                               std::shared_ptr<rt::Clock> clock = nullptr);

// The pacer's launcher for one pipeline: its one launch takes the frame sender, so the frame channel
// closes when the encode thread ends. A second launch gives Closed.
EncoderLauncher encode_thread_launcher(rt::ThreadSender<EncodedVideoFrame> frames,
                                       std::shared_ptr<EncoderRegistry> registry = nullptr,
                                       std::shared_ptr<rt::Clock> clock = nullptr);

}  // namespace qm::media
