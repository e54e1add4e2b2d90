/*
 * Hands event results from the transform's callback to the encode thread: invoke turns a finished
 * request into one outcome, put stores it under the mutex, and take removes it.
 */
#include "media/encoder/event_slot.hpp"

#include <utility>

namespace qm::media {

std::expected<std::shared_ptr<EncoderEventSlot>, MediaError> EncoderEventSlot::create() {
    auto signal = FrameEvent::create();
    if (!signal) return std::unexpected(signal.error());
    return std::shared_ptr<EncoderEventSlot>(new EncoderEventSlot(std::move(*signal)));
}

void EncoderEventSlot::put(const EventOutcome& outcome) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!poisoned_) outcome_ = outcome;
    }
    // Set after the lock is dropped, so a woken waiter finds the outcome stored and does not block
    // on this thread's lock.
    signal_->set();
}

std::optional<EventOutcome> EncoderEventSlot::take() noexcept {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    // A second take gets an engaged optional holding monostate, which differs from the nullopt of
    // a poisoned slot.
    return std::exchange(outcome_, EventOutcome{});
}

bool EncoderEventSlot::poisoned() const noexcept {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

void EncoderEventCallback::invoke(EventResult* result) noexcept {
    EventOutcome outcome;
    if (result == nullptr) {
        outcome = encoder_failure("IMFAsyncCallback::Invoke", hresult::kPointer);
    } else if (auto event = result->end_get_event(); !event) {
        outcome = encoder_failure("EndGetEvent", event.error());
    } else if ((event->status & 0x80000000u) != 0) {
        outcome = encoder_failure("encoder event", event->status);
    } else {
        outcome = event->type;
    }
    slot_->put(outcome);
}

}  // namespace qm::media
