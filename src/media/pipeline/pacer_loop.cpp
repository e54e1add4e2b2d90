/*
 * Turns captured frames into encode requests on a grid of time slots. Each turn of run() computes
 * a wake time, sleeps, runs source_checks when a slot falls due, then lets placeholder_step or
 * capture_step fill the slot. Both take a tick from pacer_, book it with served() and pass the
 * picture to send(), so a slot is used up before it is known whether the encoder accepts the
 * request. An empty optional means carry on; a value ends run(). The members have no lock and rely
 * on a single thread.
 */
#include "media/pipeline/pacer_loop.hpp"

#include <algorithm>
#include <limits>

#include "media/capture_clock.hpp"

namespace qm::media {
namespace {

// Adds without wrapping: a deadline near the maximum stays there instead of turning into a time
// long past.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

PacerOutcome failed(MediaError e) { return {PacerOutcome::Kind::Failed, e}; }
PacerOutcome outcome(PacerOutcome::Kind kind) { return {kind, {}}; }

// Plane values scaled to 0..1: luma 40 with both chroma parts at the neutral 128 gives a dark grey
// picture.
constexpr float kPlaceholderLuma = 40.0f / 255.0f;
constexpr float kPlaceholderChroma = 128.0f / 255.0f;

}  // namespace

// The closures hold `capture` by reference, so it must outlive the returned target.
CaptureRateTarget capture_rate_target(CaptureHandle& capture, std::function<std::pair<double, double>()> refresh) {
    CaptureRateTarget target;
    target.set_min_update_interval = [&capture](std::uint64_t value_100ns) {
        // The value counts 100 ns units; dividing by 10 gives whole microseconds, so 150,003
        // becomes 15,000.
        return capture.set_min_update_interval(std::chrono::microseconds(value_100ns / 10)).has_value();
    };
    target.set_gate_us = [&capture](std::uint64_t gate) { capture.shared().set_min_interval_us(gate); };
    target.refresh_periods = std::move(refresh);
    target.start_cadence = [&capture](double monitor, double compositor) {
        capture.shared().cadence().start(monitor, compositor);
    };
    target.finish_cadence = [&capture] { capture.shared().cadence().finish(); };
    return target;
}

// Members are initialised in declaration order, and later ones read earlier ones: start_us_ needs
// parts_, and encode_size_ needs box_. When the item size can't be fitted, the tier's box itself
// is the encode size. parts_.rate_target is moved into statistics_ and must not be used
// afterwards.
PacerLoop::PacerLoop(PacerLoopParts parts, std::uint16_t rate, std::uint8_t tier, ImageSize item_size, bool minimised)
    : parts_(std::move(parts)),
      start_us_(pipeline_time_at(parts_.epoch, parts_.clock->now())),
      pacer_(start_us_, rate),
      rate_(rate),
      box_(size_box(tier)),
      encode_size_(fit_encode_size(item_size, box_, FitContext::StartOrTier).value_or(box_)),
      source_size_(item_size),
      window_(parts_.capture.target().kind == CaptureTargetKind::Window),
      minimised_(window_ && minimised),
      placeholder_mode_(item_size.width == 0 || item_size.height == 0),
      statistics_(rate, start_us_, parts_.stats, std::move(parts_.rate_target)) {
    statistics_.apply_initial_interval();
}

std::uint64_t PacerLoop::now_us() const noexcept { return pipeline_time_at(parts_.epoch, parts_.clock->now()); }

PacerOutcome PacerLoop::run() {
    auto& shared = parts_.capture.shared();
    for (;;) {
        std::uint64_t now = now_us();
        std::uint64_t next_due = pacer_.next_due();
        if (shared.fence_busy()) parts_.capture.drain();
        const bool busy = parts_.capture.fence().poll(now) || shared.fence_busy();

        std::uint64_t base = next_due;
        // hold_us_ is the due time of the slot served last, and lies ahead only after an early
        // send. The wait then ends at that time so the checks can run, and new frames need not
        // wake the loop because capture_step refuses a second early send until then.
        const bool holding = hold_us_ > now;
        if (holding) base = std::min(hold_us_, next_due);
        std::uint64_t wake;
        bool frames = false;
        if (placeholder_mode_) {
            wake = busy ? std::min(sat_add(now, kBusyPollUs), base) : base;
        } else {
            std::uint64_t t = retry_soon_ ? std::min(base, sat_add(now, kBusyPollUs)) : base;
            const auto deferred = shared.deferred_due_us();
            // A deferred time already past gives a 1 ms poll instead of an immediate wake, which
            // would make the loop spin.
            if (deferred != kNoDeferredDue) t = std::min(t, deferred <= now ? sat_add(now, kBusyPollUs) : deferred);
            wake = busy ? std::min(sat_add(now, kBusyPollUs), t) : t;
            frames = !holding;
        }

        // Tested before the wait as well, because a loop running behind skips the wait and would
        // otherwise miss the stop.
        if (parts_.stop.requested()) return outcome(PacerOutcome::Kind::Stopped);
        const auto current = now_us();
        if (wake > current) {
            const auto woke = parts_.waiter.wait(std::min(wake - current, kPacerWaitLimitUs), frames);
            if (woke == PacerWake::Stop || parts_.stop.requested()) return outcome(PacerOutcome::Kind::Stopped);
            if (woke == PacerWake::Failed) parts_.waiter.pause_after_failure();
        }

        now = now_us();
        next_due = pacer_.next_due();
        // The checks run once per slot at its due time, also for a slot that was served early: a source
        // that delivers steadily at the stream's rate has every slot served early.
        const bool early_slot_due = hold_us_ != 0 && now >= hold_us_ && hold_us_ != checked_hold_us_;
        if (now >= next_due || early_slot_due) {
            // For example, a slot due at 100,000 and served at 95,000 sets hold_us_ to 100,000 but
            // leaves this mark behind. The first turn at or after 100,000 runs the checks and sets
            // the mark, so later turns don't repeat them for that slot.
            checked_hold_us_ = hold_us_;
            if (auto ended = source_checks(now)) return *ended;
        }
        // Cleared for each turn; capture_step sets it again while an early frame still finds the
        // encoder's input full.
        retry_soon_ = false;

        std::optional<PacerOutcome> ended;
        if (!placeholder_mode_ || !placeholder_step(now, ended)) ended = capture_step(now);
        if (ended) return *ended;

        if (statistics_.step_due(now)) statistics_.step(now, shared.statistics().frames_accepted, parts_.control);
    }
}

std::optional<PacerOutcome> PacerLoop::source_checks(std::uint64_t now) {
    auto& shared = parts_.capture.shared();
    // Read before closed(), so a capture that has both failed and closed ends with its error, not
    // as SourceGone.
    if (auto error = shared.first_error()) return failed(*error);
    if (shared.closed()) {
        parts_.events.post_event(pipeline_event::SourceGone{});
        return outcome(PacerOutcome::Kind::SourceGone);
    }
    bool skip_size = false;
    if (window_) {
        const bool now_minimised = parts_.capture.source().minimised();
        if (now_minimised != minimised_) {
            minimised_ = now_minimised;
            placeholder_mode_ = now_minimised;
            if (now_minimised) {
                parts_.events.post_event(pipeline_event::SourceMinimized{});
            } else {
                parts_.events.post_event(pipeline_event::SourceRestored{});
            }
            skip_size = true;
        } else if (now_minimised) {
            skip_size = true;
        }
    } else if (minimised_) {
        minimised_ = false;
        placeholder_mode_ = false;
        parts_.events.post_event(pipeline_event::SourceRestored{});
        skip_size = true;
    }
    if (!skip_size) {
        const auto size = shared.statistics().last_size;
        // A size with a zero side is ignored, and an unchanged one is not passed on. source_size_
        // is updated even if resize_rule then rejects the size, so a later tier request fits the
        // newest content.
        if (size.width != 0 && size.height != 0 && size != last_reported_) {
            last_reported_ = size;
            source_size_ = size;
            resize_rule(now);
        }
    }
    tier_and_settling(now);
    return std::nullopt;
}

void PacerLoop::resize_rule(std::uint64_t now) {
    const auto fitted = fit_encode_size(source_size_, box_, FitContext::ContentChange);
    if (!fitted) return;  // too small to encode: the change is ignored
    // Returning to the current encode size cancels a waiting change. A different target restarts
    // the settle time, while content sizes that fit to the same target leave it running.
    if (*fitted == encode_size_) {
        pending_resize_.reset();
    } else if (!pending_resize_ || pending_resize_->size != *fitted) {
        pending_resize_ = PendingResize{*fitted, now};
    }
}

void PacerLoop::tier_and_settling(std::uint64_t now) {
    const auto request = parts_.control.take_tier_request();
    // Requests carry the tier plus one: 3 selects size_box(2). Any other value counts as no
    // request and falls through to the pending resize.
    if (request >= 1 && request <= 3) {
        box_ = size_box(static_cast<std::uint8_t>(request - 1));
        // The newest source size is fitted to the new box right here, so a waiting resize is
        // obsolete. This path skips the settle and spacing times, but a size it applies still
        // starts the 10 s spacing for content changes.
        pending_resize_.reset();
        const auto fitted = fit_encode_size(source_size_, box_, FitContext::StartOrTier).value_or(box_);
        if (fitted != encode_size_) apply_encode_size(fitted, now);
        return;
    }
    // With a change pending since 1,000,000 and the last one at 500,000, the settle time is over
    // at 1,200,000 but the spacing only at 10,500,000. Each std::min turns a stamp later than now
    // into a difference of 0 instead of a huge unsigned number.
    if (pending_resize_ && now - std::min(now, pending_resize_->since_us) >= kResizeSettleUs &&
        (!last_resize_ || now - std::min(now, *last_resize_) >= kResizeSpacingUs)) {
        const auto size = pending_resize_->size;
        pending_resize_.reset();
        apply_encode_size(size, now);
    }
}

// Restarts the slot grid at `now` and forgets what belonged to the old one: a due time kept in
// hold_us_ would block early sends, and the repeat count could hold back the first picture at the
// new size. The picture caches need no clearing, as each is compared with encode_size_ before use.
void PacerLoop::apply_encode_size(ImageSize size, std::uint64_t now) {
    encode_size_ = size;
    last_resize_ = now;
    pacer_.reset(now, rate_);
    pacer_pending_ = false;
    hold_us_ = 0;
    last_send_.reset();
    repeats_in_row_ = 0;
}

// With slots 16,667 µs apart and 30 repeats behind it, a send at 0 is followed by held slots at
// 16,667 and 33,334 and a send at 50,001. A held slot does not move last_send_, so the wait cannot
// extend itself.
bool PacerLoop::hold_back_repeat(std::uint64_t now) const noexcept {
    return repeats_in_row_ >= kStaticRepeatLimit && last_send_ && now - std::min(now, *last_send_) < kStaticRepeatSpacingUs;
}

// Must follow each tick taken from pacer_, even when nothing is sent, since the slot is used up
// either way and hold_us_ limits how far ahead the next early send may go.
void PacerLoop::served(const PacerTick& tick, bool early) {
    hold_us_ = tick.due_us;
    // A slot served at or after its due time had its checks in this turn; an early one has them when its
    // due time comes.
    if (!early) checked_hold_us_ = tick.due_us;
    pacer_pending_ = false;
    statistics_.account_tick(tick);
}

bool PacerLoop::placeholder_step(std::uint64_t now, std::optional<PacerOutcome>& ended) {
    if (!placeholder_ || placeholder_->size != encode_size_) {
        // Stored with a null texture before the attempt, so a failed creation or clear is
        // remembered and not tried again until the encode size changes.
        placeholder_ = PlaceholderCache{encode_size_, nullptr};
        auto& device = *parts_.converter.device().device;
        if (auto image = device.create_image(encode_size_, PixelFormat::Nv12, kBindRenderTarget)) {
            if (device.clear_plane(**image, PlaneView::Luma, {kPlaceholderLuma, 0, 0, 0}) &&
                device.clear_plane(**image, PlaneView::Chroma, {kPlaceholderChroma, kPlaceholderChroma, 0, 0})) {
                placeholder_->texture = std::move(*image);
            }
        }
    }
    if (!placeholder_->texture) return false;
    // Returning true before the slot is due still marks the turn as handled, which keeps
    // capture_step from running.
    if (now < pacer_.next_due()) return true;
    const auto tick = pacer_.tick(now);
    if (!tick) return true;
    served(*tick, false);
    if (hold_back_repeat(now)) {
        parts_.stats.repeats_held_back.fetch_add(1);
        return true;
    }
    // The texture is copied so the cache can serve the next slot, and the final true is the same
    // flag that serve() sets on repeats.
    ended = send(EncodeRequest{placeholder_->texture, now, encode_size_.width, encode_size_.height, true},
                 SendKind::Placeholder, now, 0);
    return true;
}

std::optional<PacerOutcome> PacerLoop::capture_step(std::uint64_t now) {
    auto& capture = parts_.capture;
    statistics_.probe_step(now);
    (void)capture.fence().poll(now);
    if (capture.shared().deferred_due_us() <= now) capture.drain();
    const FrameSlot& slot = capture.take_latest_frame();
    const std::uint64_t next_due = pacer_.next_due();
    if (slot.kind == SlotKind::Empty) {
        // With no frame to send, a due slot is still consumed, so the loop can sleep until the
        // next one.
        if (now >= next_due) {
            if (const auto tick = pacer_.tick(now)) served(*tick, false);
        }
        return std::nullopt;
    }
    // The slot can show the same frame over many turns; comparing sequences offers it to the pacer
    // once.
    if (slot.sequence != last_seen_sequence_) {
        last_seen_sequence_ = slot.sequence;
        pacer_.offer(FrameRef{slot.sequence, slot.capture_us});
        pacer_pending_ = true;
    }
    if (now < next_due) {
        // Say the last slot was due at 100,000 and the next is due at 116,667. A frame captured at
        // 98,500 and seen at 101,000 passes, as 98,500 + 2,000 reaches 100,000, and goes out now
        // as the 116,667 slot. One captured at 97,000 waits. hold_us_ of 0, at the start or after
        // a size change, lets the first new frame through at once.
        if (pacer_pending_ && hold_us_ <= now && sat_add(slot.capture_us, kEarlySendSlackUs) >= hold_us_) {
            // The slot is not due yet, so a full input costs nothing here: the frame stays pending
            // and is tried again in about 1 ms.
            if (parts_.requests.full()) {
                retry_soon_ = true;
                return std::nullopt;
            }
            return serve(slot, now, next_due, true);
        }
        return std::nullopt;
    }
    return serve(slot, now, now, false);
}

std::optional<PacerOutcome> PacerLoop::serve(const FrameSlot& slot, std::uint64_t now, std::uint64_t tick_at,
                                             bool early) {
    // Tested before converting, so no conversion is spent on a picture that could not be handed
    // over.
    if (parts_.requests.full()) {
        if (const auto tick = pacer_.tick(tick_at)) {
            served(*tick, early);
            parts_.stats.encoder_busy.fetch_add(1);
        }
        return std::nullopt;
    }
    const auto tick = pacer_.tick(tick_at);
    if (!tick) return std::nullopt;
    served(*tick, early);
    if (early) parts_.stats.early_slots.fetch_add(1);

    const bool fresh = tick->kind == TickKind::New;
    if (!fresh && hold_back_repeat(now)) {
        parts_.stats.repeats_held_back.fetch_add(1);
        return std::nullopt;
    }
    const auto convert_start = parts_.clock->now();
    ImageRef texture;
    // A repeat reuses the converted picture only for the same frame at the same size; after a size
    // change it is converted again.
    if (!fresh && conversion_ && conversion_->sequence == slot.sequence && conversion_->size == encode_size_) {
        texture = conversion_->texture;
    } else {
        auto converted = parts_.converter.convert(slot, encode_size_.width, encode_size_.height);
        if (!converted) return failed(converted.error());
        texture = *converted;
        conversion_ = ConversionCache{slot.sequence, encode_size_, texture};
        // The fence keeps the captured frame until the device has read it; a CPU device has already.
        if (parts_.converter.device().vendor_id != kNvidiaVendorId) (void)parts_.capture.fence().end_current();
        statistics_.record_conversion_us(rt::micros_since(convert_start, parts_.clock->now()));
    }
    // A repeat is stamped with the current time, since its capture time may already have gone out
    // with the first send.
    EncodeRequest request{std::move(texture), fresh ? slot.capture_us : now, encode_size_.width, encode_size_.height,
                          !fresh};
    return send(std::move(request), fresh ? SendKind::New : SendKind::Repeat, now, tick->frame.sequence);
}

std::optional<PacerOutcome> PacerLoop::send(EncodeRequest request, SendKind kind, std::uint64_t now,
                                            std::uint64_t sequence) {
    auto sent = parts_.requests.try_send(std::move(request));
    // Only an accepted request reaches last_send_ and the counts below, so slots lost to a busy
    // encoder do not delay the next repeat.
    if (!sent) {
        if (sent.error().error == rt::RtError::Closed) return outcome(PacerOutcome::Kind::EncodeThreadGone);
        parts_.stats.encoder_busy.fetch_add(1);  // the request and its texture reference go with `sent`
        return std::nullopt;
    }
    last_send_ = now;
    switch (kind) {
        case SendKind::New:
            repeats_in_row_ = 0;
            // After frame 10, sending frame 14 counts 14 - 10 - 1 = 3 frames never sent. A last
            // sequence of 0 means nothing was sent yet, so the first frame adds no gap.
            if (last_sent_sequence_ != 0 && sequence > last_sent_sequence_) {
                parts_.stats.frames_never_sent.fetch_add(sequence - last_sent_sequence_ - 1);
            }
            parts_.stats.new_frames_sent.fetch_add(1);
            last_sent_sequence_ = sequence;
            break;
        case SendKind::Repeat:
            // Stops at the maximum, because wrapping to 0 would lift the hold on repeats.
            if (repeats_in_row_ < std::numeric_limits<std::uint32_t>::max()) ++repeats_in_row_;
            parts_.stats.repeats_sent.fetch_add(1);
            break;
        case SendKind::Placeholder:
            if (repeats_in_row_ < std::numeric_limits<std::uint32_t>::max()) ++repeats_in_row_;
            parts_.stats.placeholders_sent.fetch_add(1);
            break;
    }
    return std::nullopt;
}

}  // namespace qm::media
