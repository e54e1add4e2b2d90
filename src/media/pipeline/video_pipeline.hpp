#pragma once
// The video pipeline: the start with its checks and its hand-shake with the pacer thread, the handle of a
// running pipeline, and the stop with its one-second limit.
//
// start_video_pipeline(slot, config, environment), in order; the first failing step ends it:
//   1. fps outside 1..120: InvalidConfig "frame rate out of range";
//   2. the synthetic source: InvalidConfig "the synthetic source needs SyntheticVideo";
//   3. a pipeline in the slot: AlreadyRunning while its pacer thread runs (it is left untouched); one whose
//      thread has ended is stopped first (a failure of that stop is this start's error);
//   4. the stop signal: Hresult "CreateEventW" (the system error as 0x8007xxxx);
//   5. the channels (frames 2, events 16, the pacer's answer 1), the end latch, a fresh statistics block;
//   6. the thread `media-pacer` (2 MiB stack): Hresult "CreateThread" (EAGAIN) when it cannot be made;
//   7. at most 12 s for the pacer's answer: its error, ThreadTimeout "media-pacer" when none comes in time,
//      ThreadPanicked "media-pacer" when the thread ended without answering. After a failure the thread is
//      told to stop and given 1 s, and the slot stays as it was (the new statistics are not kept);
//   8. success: the handle and the new statistics go into the slot; the frame and event receivers and the
//      control block go to the caller.
// Nothing is created for a request refused in steps 1 to 3.
//
// stop_video_pipeline(slot): takes the pipeline out (NotRunning for an empty slot), sets the stop signal,
// waits up to 1 s for the pacer thread, then sends `Ended` `Stopped` unless the thread already sent its own
// final event. ThreadTimeout "media-pacer" when the thread had not finished (it is left detached and its
// own later final event is refused); success otherwise, also when the thread ended by a panic.
//
// Releasing a VideoPipeline without a stop leaves its thread running until it ends by itself. The slot is
// guarded by its holder's mutex: one start or stop at a time.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/encoder/encoded_frame.hpp"
#include "media/error.hpp"
#include "media/encoder/encode_thread.hpp"
#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/pacer_start.hpp"
#include "media/pipeline/records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::media {

inline constexpr std::chrono::seconds kPipelineStartLimit{12};
inline constexpr std::chrono::seconds kPipelineStopLimit{1};

// The source as the listing names it: a window, a display (its monitor handle), or the synthetic source
// (refused here). The listing's SourceId converts one to one (kind and value).
struct VideoPipelineConfig {
    CaptureTargetKind source_kind{CaptureTargetKind::Window};
    std::uint64_t source_handle{0};
    rt::Instant epoch;
    std::uint16_t fps{60};  // 1 to 120
    std::uint8_t tier{0};   // 0, 1 or 2
    VideoCodec codec{VideoCodec::H264};
};

struct VideoPipelineOutputs {
    rt::ThreadReceiver<EncodedVideoFrame> frames;  // capacity 2
    rt::ThreadReceiver<PipelineEvent> events;      // capacity 16
    std::shared_ptr<EncoderControl> control;
};

// How a pipeline reaches the machine; tests replace any part.
struct VideoPipelineEnvironment {
    // Capture, clock and waits of the pacer thread; null: default_pacer_environment().
    std::shared_ptr<const PacerEnvironment> pacer;
    // The encode thread's launcher for a new pipeline, bound to its frame channel; null: the pacer
    // environment's own launcher.
    std::function<EncoderLauncher(rt::ThreadSender<EncodedVideoFrame>)> encoder =
        [](rt::ThreadSender<EncodedVideoFrame> frames) { return encode_thread_launcher(std::move(frames)); };
    std::function<std::expected<std::shared_ptr<StopSignal>, int>()> make_stop = StopSignal::create;
    std::function<std::expected<sys::NamedThread, sys::SysError>(std::string, std::move_only_function<void()>,
                                                                 sys::ThreadOptions)>
        spawn_thread = [](std::string name, std::move_only_function<void()> body, sys::ThreadOptions options) {
            return sys::NamedThread::start(std::move(name), std::move(body), options);
        };
    rt::Duration start_limit = kPipelineStartLimit;
    rt::Duration stop_limit = kPipelineStopLimit;
};

class VideoPipeline {
  public:
    VideoPipeline(EventSink events, rt::DoneWaiter done, sys::NamedThread thread, std::shared_ptr<StopSignal> stop,
                  rt::Duration stop_limit)
        : events_(std::move(events)),
          done_(std::move(done)),
          thread_(std::move(thread)),
          stop_(std::move(stop)),
          stop_limit_(stop_limit) {}
    VideoPipeline(VideoPipeline&&) noexcept = default;
    VideoPipeline& operator=(VideoPipeline&&) noexcept = default;
    // Leaves a running pacer thread to end by itself.
    ~VideoPipeline();

    // Whether the pacer thread has ended (its closure released).
    bool finished() const { return done_.is_done(); }

  private:
    friend std::expected<void, MediaError> stop_video_pipeline(struct VideoPipelineSlot& slot);
    EventSink events_;
    rt::DoneWaiter done_;
    sys::NamedThread thread_;
    std::shared_ptr<StopSignal> stop_;
    rt::Duration stop_limit_;
};

struct VideoPipelineSlot {
    std::optional<VideoPipeline> pipeline;
    std::shared_ptr<PipelineStats> stats;  // the last successful start's, kept after its pipeline ended
};

std::expected<VideoPipelineOutputs, MediaError> start_video_pipeline(VideoPipelineSlot& slot,
                                                                     const VideoPipelineConfig& config,
                                                                     const VideoPipelineEnvironment& environment);

std::expected<void, MediaError> stop_video_pipeline(VideoPipelineSlot& slot);

enum class PipelineJoin : std::uint8_t { Finished, Panicked, TimedOut };

// Waits until `limit` for the done signal, then joins (Finished or Panicked) or detaches (TimedOut).
PipelineJoin join_pipeline_thread(const rt::DoneWaiter& done, sys::NamedThread& thread, rt::Duration limit);

}  // namespace qm::media
