/*
 * Takes frames from a capture source and hands the newest one, at a limited rate, to the reader
 * through a set of slots. Each arrival leads to drain_capture_frames, which lets one thread at a
 * time run passes; a pass empties the source, keeps the newest frame and, once it is due, has
 * process publish it. State used by a pass is guarded by the shared mutex, while counters and the
 * deferred due time are atomics. The first error is kept and ends further draining. CaptureHandle
 * builds all this, owns the reading side and takes it down in a fixed order.
 */
#include "media/capture.hpp"

#include <algorithm>
#include <limits>

namespace qm::media {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }

// Both sides share one 64-bit value so that a single atomic load can't mix the width of one frame
// with the height of another.
std::uint64_t pack_size(ImageSize size) noexcept {
    return (std::uint64_t{size.width} << 32) | size.height;
}

}  // namespace

// The clock anchor reads monotonic_, because the `clock` parameter has been moved from by then.
// monotonic_ must therefore stay declared before clock_, as members are initialised in declaration
// order.
CaptureShared::CaptureShared(CaptureTarget target, CaptureDevice device, rt::Instant epoch,
                             std::shared_ptr<rt::Clock> clock, HandoffWriter writer, std::shared_ptr<FrameEvent> event,
                             GpuFence fence, ImageSize pool_size, CadencePublication& cadence_out)
    : target_(target),
      device_(std::move(device)),
      epoch_(epoch),
      monotonic_(std::move(clock)),
      clock_(capture_clock_anchor(epoch, *monotonic_)),
      event_(std::move(event)),
      writer_(std::move(writer)),
      fence_(std::move(fence)),
      pool_size_(pool_size),
      cadence_(cadence_out) {}

std::optional<MediaError> CaptureShared::first_error() const {
    std::lock_guard lock(error_mutex_);
    return first_error_;
}

// Later errors are dropped, so the one reported is the first cause and not a consequence of it.
void CaptureShared::record_error(MediaError error) {
    std::lock_guard lock(error_mutex_);
    if (!first_error_) first_error_ = error;
}

// Each counter is loaded on its own, so the values may come from slightly different moments.
CaptureStatistics CaptureShared::statistics() const {
    CaptureStatistics out;
    out.frames_accepted = frames_accepted_.load();
    out.frames_skipped = frames_skipped_.load();
    out.frames_superseded = frames_superseded_.load();
    out.callback_us_total = callback_us_total_.load();
    out.callback_us_max = callback_us_max_.load();
    const auto size = last_size_.load();
    out.last_size = {static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size)};
    out.fence = {fence_tracked_.load(), fence_forced_.load(), fence_abandoned_.load()};
    return out;
}

// Call with the mutex held: it copies the fence's own state into atomics, from which statistics
// can read without that mutex.
void CaptureShared::refresh_fence_state() noexcept {
    fence_busy_.store(fence_.busy());
    const auto& counters = fence_.counters();
    fence_tracked_.store(counters.tracked);
    fence_forced_.store(counters.forced_waits);
    fence_abandoned_.store(counters.abandoned);
}

void drain_capture_frames(CaptureShared& shared, CaptureSession& source) {
    if (shared.first_error()) return;
    // Set before trying to become the runner. A caller that loses the exchange can then leave,
    // knowing its request is already visible.
    shared.pending_.store(1);
    for (;;) {
        std::uint8_t idle = 0;
        if (!shared.runner_.compare_exchange_strong(idle, 1)) return;  // the runner will see `pending`
        while (shared.pending_.exchange(0) == 1) shared.run_pass(source);
        shared.runner_.store(0);
        // A request may arrive after the last exchange but before `runner_` is cleared; its caller
        // has already returned, so this thread must look again or the frame would wait for the
        // next arrival.
        if (shared.pending_.load() == 0) return;
    }
}

void on_frame_arrived(CaptureShared& shared, CaptureSession& source) {
    const auto started = shared.monotonic_->now();
    drain_capture_frames(shared, source);
    const auto elapsed = rt::micros_since(started, shared.monotonic_->now());
    shared.callback_us_total_.fetch_add(elapsed);
    auto max = shared.callback_us_max_.load();
    // A failed exchange reloads `max`, so the loop ends as soon as another thread has stored a
    // larger value.
    while (elapsed > max && !shared.callback_us_max_.compare_exchange_weak(max, elapsed)) {
    }
}

void CaptureShared::run_pass(CaptureSession& source) {
    // Only tried: when the pacer thread holds the mutex, it is the one draining.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (poisoned_) {
        record_error(MediaError::thread_panicked(kCaptureCallbackName));
        return;
    }
    try {
        const std::uint64_t now = now_us();
        FramePtr newest;
        while (FramePtr frame = source.try_get_next_frame()) {
            const auto stamp = frame->system_relative_time();
            // Recorded for skipped frames too, since the meter measures how the source delivers
            // and not what is published.
            cadence_.record(stamp ? std::optional(*stamp) : std::nullopt);
            if (newest) {
                close_frame(newest);
                frames_skipped_.fetch_add(1);
            }
            newest = std::move(frame);
        }
        if (newest) {
            if (held_frame_) {
                // The held frame was waiting for its due time and is now outdated. It counts as
                // superseded, while frames passed over within one pass count as skipped.
                close_frame(held_frame_);
                frames_superseded_.fetch_add(1);
            }
            held_frame_ = std::move(newest);
        }
        if (fence_.busy()) {
            fence_.poll(now);
            refresh_fence_state();
        }
        const std::uint64_t interval = min_interval_us_.load();
        if (interval != interval_seen_) {
            // A due time computed from the old interval would delay or hurry the next frame, so a
            // changed interval starts the pacing afresh.
            due_us_.reset();
            interval_seen_ = interval;
        }
        if (!held_frame_) {
            deferred_due_us_.store(kNoDeferredDue);
            return;
        }
        // Too early: the frame stays held and its due time is published. The event is set only
        // when that time changes, so repeated passes before the same due time cause one wake-up.
        if (due_us_ && *due_us_ > now) {
            const auto replaced = deferred_due_us_.exchange(*due_us_);
            if (*due_us_ != kNoDeferredDue && *due_us_ != replaced) event_->set();
            return;
        }
        const std::uint64_t half_after_now = saturating_add(now, interval / 2);
        // Normally the due time advances by whole intervals, which keeps the average rate despite
        // late frames. With an interval of 16,000, a due time of 100,000 and now at 101,000, the
        // next is 116,000. After a pause, at 150,000, half an interval from now wins and gives
        // 158,000, so missed turns aren't made up in a burst.
        due_us_ = due_us_ ? std::max(saturating_add(*due_us_, interval), half_after_now) : half_after_now;
        FramePtr frame = std::move(held_frame_);
        deferred_due_us_.store(kNoDeferredDue);
        // On failure process leaves the frame with its caller, which closes it here; on success it
        // has been closed or handed on.
        if (auto processed = process(source, frame); !processed) {
            close_frame(frame);
            record_error(processed.error());
        }
    } catch (...) {
        // An exception may have left the state half changed, so no later pass touches it.
        poisoned_ = true;
        record_error(MediaError::thread_panicked(kCaptureCallbackName));
    }
}

// Publishes one frame, or drops it with success when there is nothing to show: an empty picture or
// a minimised window. The due time has already moved on, so a dropped frame still uses up its
// turn.
std::expected<void, MediaError> CaptureShared::process(CaptureSession& source, FramePtr& frame) {
    const auto content = frame->content_size();
    if (!content) return std::unexpected(content.error());
    if (content->width <= 0 || content->height <= 0) {
        close_frame(frame);
        return {};
    }
    if (target_.kind == CaptureTargetKind::Window && source.minimised()) {
        close_frame(frame);
        return {};
    }
    const ImageSize content_size{static_cast<std::uint32_t>(content->width),
                                 static_cast<std::uint32_t>(content->height)};
    if (content_size != pool_size_) {
        if (content_size.width > kMaxCaptureSide || content_size.height > kMaxCaptureSide) {
            return std::unexpected(MediaError::not_supported("capture larger than 8192 pixels"));
        }
        if (auto recreated = source.recreate(content_size); !recreated) return std::unexpected(recreated.error());
        // Updated only after the pool was recreated, so the remembered size always matches a
        // request that succeeded. The current frame still has a buffer of the earlier size.
        pool_size_ = content_size;
    }
    auto surface = frame->surface();
    if (!surface) return std::unexpected(surface.error());
    if (!*surface) return std::unexpected(MediaError::hresult("Surface", hresult::kPointer));
    ImageRef texture = std::move(*surface);
    // If the source grew from 800x600 to 1000x700, this buffer holds only 800x600 and is used
    // whole. If it shrank the other way, the picture is 800x600 inside a larger buffer and takes
    // the copying path below.
    const ImageSize effective{std::min(texture->width(), content_size.width),
                              std::min(texture->height(), content_size.height)};
    const auto stamp = frame->system_relative_time();
    if (!stamp) return std::unexpected(stamp.error());
    const std::uint64_t capture_us = capture_time_of(*stamp, clock_, now_us());
    last_size_.store(pack_size(effective));
    frames_accepted_.fetch_add(1);

    FrameSlot& slot = writer_.buffer();
    if (texture->size() == effective) {
        drop_slot_contents(slot);
        slot.texture = std::move(texture);
        // The frame travels with its texture, so the pool buffer isn't returned while the slot
        // still refers to it.
        slot.frame = std::move(frame);
        slot.kind = SlotKind::Borrowed;
    } else {
        // The buffer is larger than its picture (the source just shrank): copy the picture out.
        if (slot.kind != SlotKind::Owned || !slot.texture || slot.texture->size() != effective) {
            drop_slot_contents(slot);
            auto made = device_.device->create_image(effective, PixelFormat::Bgra,
                                                     kBindShaderResource | kBindRenderTarget);
            if (!made) return std::unexpected(made.error());
            slot.texture = std::move(*made);
        }
        if (auto copied = device_.device->copy_region(*slot.texture, *texture, effective); !copied) {
            return std::unexpected(copied.error());
        }
        slot.kind = SlotKind::Owned;
    }
    slot.capture_us = capture_us;
    slot.width = effective.width;
    slot.height = effective.height;
    slot.sequence = ++sequence_;
    // Read before publishing, because the slot may pass to the reader afterwards. For the same
    // reason every field is filled in first.
    const bool copied = slot.kind == SlotKind::Owned;
    writer_.publish(event_.get());
    if (copied) {
        // The pool buffer goes back once the copy has run on the device.
        fence_.end_current();
        fence_.track(std::move(frame), now_us());
    }
    refresh_fence_state();
    return {};
}

std::expected<std::unique_ptr<CaptureHandle>, MediaError> CaptureHandle::start(CaptureBackend& backend,
                                                                               CaptureTarget target,
                                                                               const CaptureDevice& device,
                                                                               rt::Instant epoch,
                                                                               std::shared_ptr<rt::Clock> clock,
                                                                               CadencePublication& cadence_out) {
    if (target.kind == CaptureTargetKind::Synthetic) {
        return std::unexpected(MediaError::invalid_config("the synthetic source has no capture"));
    }
    auto source = backend.open(target, device.device);
    if (!source) return std::unexpected(source.error());
    const auto item_size = (*source)->size();
    if (!item_size) return std::unexpected(item_size.error());
    // A negative side becomes 0; cast directly, -1 would turn into 4,294,967,295.
    const ImageSize size{static_cast<std::uint32_t>(std::max(0, item_size->width)),
                         static_cast<std::uint32_t>(std::max(0, item_size->height))};
    if (size.width > kMaxCaptureSide || size.height > kMaxCaptureSide) {
        return std::unexpected(MediaError::not_supported("capture larger than 8192 pixels"));
    }
    if (auto pool = (*source)->recreate(size); !pool) return std::unexpected(pool.error());
    // Session options: a failure leaves the source's own default.
    (void)(*source)->set_min_update_interval(std::chrono::microseconds(kInitialMinIntervalUs));

    auto [writer, reader] = create_frame_handoff();
    auto event = FrameEvent::create();
    if (!event) return std::unexpected(event.error());
    // The pacer's fence stays in the handle and the callback's goes into the shared state, so each
    // side tracks its own frames without sharing one fence.
    auto pacer_fence = GpuFence::create(device.device, clock);
    if (!pacer_fence) return std::unexpected(pacer_fence.error());
    auto callback_fence = GpuFence::create(device.device, clock);
    if (!callback_fence) return std::unexpected(callback_fence.error());
    auto shared = std::make_shared<CaptureShared>(target, device, epoch, clock, std::move(writer), *event,
                                                  std::move(*callback_fence), size, cadence_out);

    CaptureSession* raw_source = source->get();
    CaptureSession::Handlers handlers;
    // The handlers share ownership of the state, so it lives as long as they do. The source is
    // only a raw pointer, which stays valid when its unique_ptr moves into the handle but must not
    // be used after the handle has gone.
    handlers.frame_arrived = [shared, raw_source] { on_frame_arrived(*shared, *raw_source); };
    handlers.closed = [shared] { shared->mark_closed(); };
    handlers.failed = [shared](MediaError error) { shared->record_error(error); };
    std::unique_ptr<CaptureHandle> handle(new CaptureHandle(target, std::move(*source), std::move(shared),
                                                            std::move(reader), std::move(*event),
                                                            std::move(*pacer_fence)));
    // Started last, since frames may arrive as soon as it runs and everything they need has to
    // exist. The explicit stop on failure makes the destructor's own call a no-op.
    if (auto started = handle->source_->start(std::move(handlers)); !started) {
        handle->stop();
        return std::unexpected(started.error());
    }
    return handle;
}

CaptureHandle::~CaptureHandle() { stop(); }

const FrameSlot& CaptureHandle::take_latest_frame() noexcept {
    return reader_.take_latest(fence_, shared_->now_us());
}

void CaptureHandle::stop() noexcept {
    if (stopped_) return;
    stopped_ = true;
    // Delivery stops before anything is torn down. The reader's frame is then tracked and the
    // fence drained, with a time limit, before the source it came from is closed.
    source_->stop_delivery();
    fence_.track(reader_.take_frame(), shared_->now_us());
    fence_.drain(kFenceForcedWaitUs);
    source_->close();
    {
        // Taking the mutex waits for a pass still under way on another thread. Poisoned state is
        // left alone, as its frame and fence may be half changed.
        std::lock_guard lock(shared_->mutex_);
        if (!shared_->poisoned_) {
            close_frame(shared_->held_frame_);
            shared_->fence_.drain(kFenceForcedWaitUs);
            shared_->refresh_fence_state();
        }
    }
}

}  // namespace qm::media
