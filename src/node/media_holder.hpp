#pragma once
// The engine's shared holder of one running media object (the video pipeline or the audio capture).
//
// Guarantees:
// - One mutex serialises every start and stop on the holder: starts store the object (and a companion, such
//   as the pipeline's statistics record) under it, stops take it out under it.
// - When the last reference goes with an object still inside, the holder runs its stop operation on it and
//   drops the result (a failure is not reported), then releases the object and the companion.
// - A media call that panicked while working on the holder marks it poisoned; the mark stays, and a start
//   refuses a poisoned holder (ThreadPanicked "media-call"). The mutex itself goes on working.
// The object is held type-erased: the start and stop operations of its own module know its type.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "media/error.hpp"

namespace qm::node {

class MediaHolder {
public:
    // The guarded part.
    struct Slot {
        std::shared_ptr<void> object;     // the running VideoPipeline or AudioCapture, or none
        std::shared_ptr<void> companion;  // kept with the object, replaced when a new object is stored
        bool poisoned{false};
    };
    // Stops the object in the slot and empties it (the slot is locked while it runs).
    using StopOperation = std::function<std::expected<void, media::MediaError>(Slot&)>;

    explicit MediaHolder(StopOperation stop) : stop_(std::move(stop)) {}
    MediaHolder(const MediaHolder&) = delete;
    MediaHolder& operator=(const MediaHolder&) = delete;
    ~MediaHolder();

    // Runs `work` on the locked slot and returns what it returns.
    template <class F>
    auto with_slot(F&& work) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(work)(slot_);
    }

    // Lock, run the stop operation, unlock. With no object inside the stop operation still runs: what it does
    // on an empty slot is its own (the pipeline and capture stops answer NotRunning).
    std::expected<void, media::MediaError> stop();

    bool poisoned();
    void mark_poisoned();
    bool holds_object();

    // The stop operation itself, for the media calls that run it on the locked slot.
    const StopOperation& stop_operation() const noexcept { return stop_; }

private:
    StopOperation stop_;
    std::mutex mutex_;
    Slot slot_;
};

}  // namespace qm::node
