#pragma once
// Window and monitor capture: frames of a capture source taken in, gated and handed to the pacer thread.
//
// A capture session (`CaptureSession`: the X11 back end, x11_capture.hpp; a scripted one in the tests)
// delivers frames into a pool of two buffers from a worker thread of its own, only when the picture changed,
// and calls `FrameArrived` each time. The drain (`drain_capture_frames`) takes every frame out of the pool, keeps
// only the newest, lets at most one frame per `min_interval_us` through, follows size changes by
// recreating the pool, and publishes each accepted frame into the hand-off slot: as the pool buffer itself
// (Borrowed, no copy) or, when the buffer is larger than its picture, as a copy in an image of its own
// (Owned). The pacer thread starts the capture, takes frames from the hand-off reader, calls the drain
// itself when a held frame falls due or copies are in flight, and stops the capture.
//
// Threads: FrameArrived may come from two threads at once; the runner and pending flags let one drain run
// at a time without losing a notification, and a drain only tries the mutex, so a callback never blocks
// while the pacer thread holds it. After the first error the drain does nothing more; the error waits in
// `first_error` for the pacer thread. `closed` is set when the source goes (its window destroyed, its
// monitor removed).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "media/cadence.hpp"
#include "media/capture_clock.hpp"
#include "media/capture_event.hpp"
#include "media/capture_frame.hpp"
#include "media/device.hpp"
#include "media/error.hpp"
#include "media/fence.hpp"
#include "media/handoff.hpp"
#include "rt/clock.hpp"

namespace qm::media {

inline constexpr std::uint32_t kMaxCaptureSide = 8192;
inline constexpr std::uint64_t kInitialMinIntervalUs = 7500;
inline constexpr std::uint64_t kNoDeferredDue = ~std::uint64_t{0};
inline constexpr const char* kCaptureCallbackName = "wgc-callback";

struct CaptureTarget {
    CaptureTargetKind kind{CaptureTargetKind::Window};
    std::uint64_t handle{0};  // a window id, or a monitor id (the RandR monitor's name atom)
};

// What a capture back end offers for one window or monitor: the item being captured, its pool of two buffers
// and its session. (Not the listing's `CaptureSource`, sources.hpp: one entry of the list of what can be
// captured.)
class CaptureSession {
  public:
    virtual ~CaptureSession() = default;
    // The item's size now. Errors: DeviceLost, or Hresult "GraphicsCaptureItem::Size".
    virtual std::expected<SourceSize, MediaError> size() = 0;
    // Whether the captured window is minimised (always false for a display).
    virtual bool minimised() = 0;
    // The oldest frame in the pool, or nothing.
    virtual FramePtr try_get_next_frame() = 0;
    // New buffers of `size`; frames already out stay valid until closed. Errors: Hresult "Recreate".
    virtual std::expected<void, MediaError> recreate(ImageSize size) = 0;
    // The least time between two grabs (starts at 7.5 ms). Errors: when the source cannot honour it.
    virtual std::expected<void, MediaError> set_min_update_interval(std::chrono::microseconds interval) = 0;

    struct Handlers {
        std::function<void()> frame_arrived;              // a frame is in the pool
        std::function<void()> closed;                     // the source is gone
        std::function<void(MediaError)> failed;           // the source cannot go on (its server went away)
    };
    // Registers the handlers and starts delivering frames. Errors: Hresult "StartCapture".
    virtual std::expected<void, MediaError> start(Handlers handlers) = 0;
    // Stops delivering: no handler runs once this returns. Idempotent.
    virtual void stop_delivery() noexcept = 0;
    // Closes the session and pool; frames already out stay valid until closed.
    virtual void close() noexcept = 0;
};

// Opens capture sessions; the X11 back end is one.
class CaptureBackend {
  public:
    virtual ~CaptureBackend() = default;
    // Errors: NotSupported "Windows.Graphics.Capture" (no usable capture here); SourceNotFound (the window
    // or monitor does not exist); InvalidConfig "Quillmere can't stream its own windows"; DeviceLost or
    // Hresult of the back end's calls.
    virtual std::expected<std::unique_ptr<CaptureSession>, MediaError> open(
        CaptureTarget target, const std::shared_ptr<ImageDevice>& device) = 0;
};

struct CaptureStatistics {
    std::uint64_t frames_accepted{0};
    std::uint64_t frames_skipped{0};     // closed unread because a newer one was in the pool
    std::uint64_t frames_superseded{0};  // held by the gate and replaced by a newer one
    std::uint64_t callback_us_total{0};
    std::uint64_t callback_us_max{0};
    ImageSize last_size{};
    FenceCounters fence{};
};

// The state the drain, the source's handlers and the pacer thread share.
class CaptureShared {
  public:
    CaptureShared(CaptureTarget target, CaptureDevice device, rt::Instant epoch, std::shared_ptr<rt::Clock> clock,
                  HandoffWriter writer, std::shared_ptr<FrameEvent> event, GpuFence fence, ImageSize pool_size,
                  CadencePublication& cadence_out = cadence_publication());

    // Read by the pacer thread.
    std::optional<MediaError> first_error() const;
    bool closed() const noexcept { return closed_.load(); }
    bool fence_busy() const noexcept { return fence_busy_.load(); }
    std::uint64_t deferred_due_us() const noexcept { return deferred_due_us_.load(); }
    CaptureStatistics statistics() const;
    // Written by the pacer thread: the gate's interval, and the cadence measurement's control.
    void set_min_interval_us(std::uint64_t interval) noexcept { min_interval_us_.store(interval); }
    std::uint64_t min_interval_us() const noexcept { return min_interval_us_.load(); }
    CadenceMeter& cadence() noexcept { return cadence_; }

    const FrameEvent& frame_event() const noexcept { return *event_; }
    rt::Instant epoch() const noexcept { return epoch_; }
    // Pipeline time now on the capture's clock.
    std::uint64_t now_us() const noexcept { return pipeline_time_at(epoch_, monotonic_->now()); }

    // Stores the first error only.
    void record_error(MediaError error);
    void mark_closed() noexcept { closed_.store(true); }

  private:
    friend void drain_capture_frames(CaptureShared& shared, CaptureSession& source);
    friend void on_frame_arrived(CaptureShared& shared, CaptureSession& source);
    friend class CaptureHandle;
    void run_pass(CaptureSession& source);
    std::expected<void, MediaError> process(CaptureSession& source, FramePtr& frame);
    void refresh_fence_state() noexcept;

    // Set once; read by anyone.
    mutable std::mutex error_mutex_;
    std::optional<MediaError> first_error_;

    const CaptureTarget target_;
    const CaptureDevice device_;
    const rt::Instant epoch_;
    const std::shared_ptr<rt::Clock> monotonic_;
    const CaptureClock clock_;
    std::shared_ptr<FrameEvent> event_;

    // Guarded by `mutex_` (a pass that ends by an exception poisons it).
    std::mutex mutex_;
    bool poisoned_{false};
    std::optional<std::uint64_t> due_us_;
    std::uint64_t interval_seen_{kInitialMinIntervalUs};
    FramePtr held_frame_;
    HandoffWriter writer_;
    std::uint64_t sequence_{0};
    GpuFence fence_;
    ImageSize pool_size_;
    CadenceMeter cadence_;

    std::atomic<std::uint64_t> min_interval_us_{kInitialMinIntervalUs};
    std::atomic<std::uint64_t> deferred_due_us_{kNoDeferredDue};
    std::atomic<bool> fence_busy_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint8_t> runner_{0};
    std::atomic<std::uint8_t> pending_{0};

    std::atomic<std::uint64_t> frames_accepted_{0};
    std::atomic<std::uint64_t> frames_skipped_{0};
    std::atomic<std::uint64_t> frames_superseded_{0};
    std::atomic<std::uint64_t> callback_us_total_{0};
    std::atomic<std::uint64_t> callback_us_max_{0};
    std::atomic<std::uint64_t> last_size_{0};  // width << 32 | height
    std::atomic<std::uint64_t> fence_tracked_{0}, fence_forced_{0}, fence_abandoned_{0};
};

// The drain: the body of FrameArrived, also run by the pacer thread when `deferred_due_us` has passed or
// `fence_busy` is set.
void drain_capture_frames(CaptureShared& shared, CaptureSession& source);
// FrameArrived: the drain, timed into callback_us_total and callback_us_max.
void on_frame_arrived(CaptureShared& shared, CaptureSession& source);

// A running capture, owned by the pacer thread. Dropping it stops the capture.
class CaptureHandle {
  public:
    // Starts capturing `target` on `device`. Errors: InvalidConfig "the synthetic source has no capture";
    // NotSupported "capture larger than 8192 pixels"; the back end's (see CaptureBackend::open); those of
    // the event, fences and start.
    static std::expected<std::unique_ptr<CaptureHandle>, MediaError> start(
        CaptureBackend& backend, CaptureTarget target, const CaptureDevice& device, rt::Instant epoch,
        std::shared_ptr<rt::Clock> clock = rt::real_clock(),
        CadencePublication& cadence_out = cadence_publication());
    ~CaptureHandle();
    CaptureHandle(const CaptureHandle&) = delete;
    CaptureHandle& operator=(const CaptureHandle&) = delete;

    CaptureShared& shared() noexcept { return *shared_; }
    CaptureSession& source() noexcept { return *source_; }
    HandoffReader& reader() noexcept { return reader_; }
    GpuFence& fence() noexcept { return fence_; }
    FrameEvent& frame_event() noexcept { return *event_; }
    const CaptureTarget& target() const noexcept { return target_; }

    // The newest frame, the frame held before going to the pacer's fence.
    const FrameSlot& take_latest_frame() noexcept;
    // The drain on the pacer thread.
    void drain() { drain_capture_frames(*shared_, *source_); }
    // The pacer's frame rate: the source's least grab interval and the gate's interval.
    std::expected<void, MediaError> set_min_update_interval(std::chrono::microseconds interval) {
        return source_->set_min_update_interval(interval);
    }
    // Tears the capture down (each step even when an earlier one failed); idempotent.
    void stop() noexcept;

  private:
    CaptureHandle(CaptureTarget target, std::unique_ptr<CaptureSession> source, std::shared_ptr<CaptureShared> shared,
                  HandoffReader reader, std::shared_ptr<FrameEvent> event, GpuFence fence)
        : target_(target),
          source_(std::move(source)),
          shared_(std::move(shared)),
          reader_(std::move(reader)),
          event_(std::move(event)),
          fence_(std::move(fence)) {}

    CaptureTarget target_;
    std::unique_ptr<CaptureSession> source_;
    std::shared_ptr<CaptureShared> shared_;
    HandoffReader reader_;
    std::shared_ptr<FrameEvent> event_;
    GpuFence fence_;
    bool stopped_{false};
};

}  // namespace qm::media
