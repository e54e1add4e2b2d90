#pragma once
// The pacer thread, `media-pacer`: owns the capture side of one video pipeline.
//
// Start-up, in order: the capture road (the X11 back end and the image device of the source's adapter), the
// capture, the timer, the encode size for the tier, the encode thread with its ready hand-shake (at most
// 5 s), the pacer loop (which sets the capture interval for the frame rate raised to 10 and capped at 120),
// then the one answer to the pipeline start (the control block), and the GPU-load sampler. A failure
// before the answer is the answer. Then the loop runs until it ends (pacer_loop.hpp).
//
// End, in order: the sampler stopped, the request sender released (the encode thread sees its input close
// and finishes), the capture stopped, the encode thread joined within 700 ms, then exactly one final event:
// - the stop flag set: Stopped, whatever else went wrong;
// - the pacer body threw: Failed ThreadPanicked "media-pacer";
// - the encode thread ended with Closed: Stopped; with another error (its own, ThreadPanicked or
//   ThreadTimeout "media-encode"): Failed with it;
// - otherwise the loop's outcome: Stopped, SourceGone, Failed CodecError "encoder thread ended" when the
//   encode thread went, or Failed with the loop's error.
// The done notifier is released as the thread's very last act.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "media/capture.hpp"
#include "media/gpu_load.hpp"
#include "media/pipeline/encoder_launch.hpp"
#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/pacer_loop.hpp"
#include "media/pipeline/pacer_wait.hpp"
#include "media/pipeline/records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

// What a capture needs from the machine: the back end that opens the source, the device of its adapter,
// and the refresh periods of the monitor showing it (100 ns units, 0 where unknown).
struct CaptureRoad {
    std::shared_ptr<CaptureBackend> backend;
    CaptureDevice device;
    std::function<std::pair<double, double>()> refresh_periods;
};

struct PacerEnvironment {
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    // The X11 back end and the adapter walk when not given. Errors: NotSupported "Windows.Graphics.Capture"
    // (no usable display), those of the adapter walk and device.
    std::function<std::expected<CaptureRoad, MediaError>(CaptureTarget)> open_capture_road;
    EncoderLauncher launch_encoder;
    // The timerfd waiter when not given.
    std::function<std::expected<std::unique_ptr<PacerWaiter>, MediaError>(std::shared_ptr<StopSignal>, FrameEvent*)>
        make_waiter;
    bool gpu_load = true;
    GpuLoadOptions gpu_load_options;
};

struct PacerArgs {
    CaptureTarget source;
    rt::Instant epoch;
    std::uint16_t fps{60};
    std::uint8_t tier{0};
    VideoCodec codec{VideoCodec::H264};
    EventSink events;
    rt::ThreadSender<PacerReady> ready;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<PipelineStats> stats;
    PacerEnvironment environment;
};

// The frame rate the pacer serves: 10 to 120.
constexpr std::uint16_t clamped_frame_rate(std::uint16_t fps) noexcept { return fps < 10 ? 10 : fps > 120 ? 120 : fps; }

// The end rules above.
PipelineEnd pipeline_end_of(bool stop_requested, bool pacer_panicked,
                            const std::optional<std::expected<void, MediaError>>& encoder_result,
                            const PacerOutcome& outcome);

// The capture road of the X11 back end on `display` (DISPLAY when empty).
std::expected<CaptureRoad, MediaError> open_x11_capture_road(CaptureTarget target, const std::string& display = {});

// The thread body: start-up, loop, end and the final event; `done` goes last.
void run_pacer_thread(PacerArgs args, rt::DoneNotifier done);

// The environment of a pipeline that names none: the X11 capture road, the real clock, the timerfd waiter
// and the GPU-load sampler.
std::shared_ptr<const PacerEnvironment> default_pacer_environment();

}  // namespace qm::media
