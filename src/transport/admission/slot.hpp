#pragma once
// A connection's admission slot and the guard that gives it back.
//
// AdmissionSlot is shared by the connection's record, its SlotGuard and its slot watcher: a state (held,
// revoked, released) that changes at most once, from held, by compare-and-exchange, and a notification
// that keeps one pending wake-up, so the watcher never misses a change made before it waited.

#include <atomic>
#include <cstdint>
#include <memory>

#include "rt/notify.hpp"

namespace qm::transport {

enum class SlotState : std::uint8_t { Held = 0, Revoked = 1, Released = 2 };

class AdmissionSlot {
  public:
    SlotState state() const noexcept {
        return static_cast<SlotState>(state_.load(std::memory_order_acquire));
    }
    // Held -> `to`; true when this call made the change. Wakes the watcher either way.
    bool leave(SlotState to) noexcept {
        auto expected = static_cast<std::uint8_t>(SlotState::Held);
        const bool changed = state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to),
                                                            std::memory_order_acq_rel);
        notify_.notify_one();
        return changed;
    }
    rt::Notify& notification() noexcept { return notify_; }

  private:
    std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(SlotState::Held)};
    rt::Notify notify_;
};

class Admission;

// The connection's hold on its slot, kept in its media link. Releasing it removes the connection's record
// (when the admission state still exists) and marks the slot released; a revoked slot stays revoked.
class SlotGuard {
  public:
    SlotGuard(std::weak_ptr<Admission> admission, std::shared_ptr<AdmissionSlot> slot, std::uint64_t number)
        : admission_(std::move(admission)), slot_(std::move(slot)), number_(number) {}
    SlotGuard(SlotGuard&& other) noexcept = default;
    SlotGuard& operator=(SlotGuard&& other) noexcept {
        if (this != &other) {
            release();
            admission_ = std::move(other.admission_);
            slot_ = std::move(other.slot_);
            number_ = other.number_;
        }
        return *this;
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() { release(); }

    void release() noexcept;
    std::uint64_t number() const noexcept { return number_; }
    const std::shared_ptr<AdmissionSlot>& slot() const noexcept { return slot_; }
    const std::weak_ptr<Admission>& admission() const noexcept { return admission_; }

  private:
    std::weak_ptr<Admission> admission_;
    std::shared_ptr<AdmissionSlot> slot_;
    std::uint64_t number_{0};
};

}  // namespace qm::transport
