#pragma once
// The meeting point of the encode thread and the transform's event callback.
//
// The encode thread arms an event request with an EncoderEventCallback; the transform invokes the callback
// on any thread once the event is due; the callback puts the outcome (an event type, or the MediaError the
// request ended with) into the shared EncoderEventSlot, replacing whatever it held (the latest wins), and
// then sets the slot's auto-reset signal. The encode thread waits on the signal with a limit and takes the
// outcome, leaving the slot empty. The slot, not the signal, carries what happened: a signal whose outcome
// was already taken shows up as an empty slot.
//
// A holder that fails while holding the slot's lock poisons it: from then on the callback leaves the slot
// unchanged (it still sets the signal) and a take reports the poison.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "media/capture_event.hpp"
#include "media/encoder/transform.hpp"
#include "media/error.hpp"

namespace qm::media {

// Nothing yet, an event type, or the error the request ended with.
using EventOutcome = std::variant<std::monostate, std::uint32_t, MediaError>;

class EncoderEventSlot {
  public:
    // Errors: Hresult "CreateEventW" (the signal could not be made).
    static std::expected<std::shared_ptr<EncoderEventSlot>, MediaError> create();

    // Replaces the outcome unless the lock is poisoned; then sets the signal either way.
    void put(const EventOutcome& outcome) noexcept;
    // The outcome, leaving the slot empty; nothing when the lock is poisoned.
    std::optional<EventOutcome> take() noexcept;
    // Runs `work` under the slot's lock; an exception escaping it poisons the lock and is rethrown.
    template <class F>
    void with_lock(F&& work) {
        std::lock_guard lock(mutex_);
        try {
            work();
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }
    bool poisoned() const noexcept;
    FrameEvent& signal() noexcept { return *signal_; }

  private:
    explicit EncoderEventSlot(std::shared_ptr<FrameEvent> signal) : signal_(std::move(signal)) {}
    mutable std::mutex mutex_;
    bool poisoned_{false};
    EventOutcome outcome_;
    std::shared_ptr<FrameEvent> signal_;
};

// The transform's status codes as the encoder reads them: the device-loss codes are DeviceLost, every
// other failure Hresult with `operation`.
inline MediaError encoder_failure(const char* operation, std::uint32_t code) noexcept {
    return MediaError::from_failed_call(operation, code, DeviceLossSet::Full);
}

class EncoderEventCallback final : public EventCallback {
  public:
    explicit EncoderEventCallback(std::shared_ptr<EncoderEventSlot> slot) : slot_(std::move(slot)) {}
    // Null result: Hresult "IMFAsyncCallback::Invoke" E_POINTER; a failed finish: "EndGetEvent"; an event
    // whose status is a failure: "encoder event" with that status; otherwise the event's type.
    void invoke(EventResult* result) noexcept override;

  private:
    std::shared_ptr<EncoderEventSlot> slot_;
};

}  // namespace qm::media
