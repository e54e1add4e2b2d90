#pragma once
// Wake-up primitives.
//
// Notify stores at most one permit: `notify_one` before anyone waits is not lost (the next `notified()`
// returns at once), and several calls before a wait still wake it once. A select source (result: true)
// that takes the permit.
//
// Event is a flag that, once set, stays set: `wait()` returns at once from then on. As a select source it
// is ready whenever set, and stays ready (it is not consumed) — fit for close and done signals.

#include <memory>
#include <mutex>
#include <optional>

#include "rt/select.hpp"

namespace qm::rt {

class Notify {
  public:
    Notify() : core_(std::make_shared<Core>()) {}

    void notify_one() {
        std::lock_guard lock(core_->mutex);
        core_->permit = true;
        core_->waiters.wake_all();
    }
    asio::awaitable<void> notified() { (void)co_await next_from(*this); }

    std::optional<bool> select_poll() {
        std::lock_guard lock(core_->mutex);
        if (!core_->permit) return std::nullopt;
        core_->permit = false;
        return true;
    }
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    struct Core {
        std::mutex mutex;
        WaitList waiters;
        bool permit{false};
    };
    std::shared_ptr<Core> core_;
};

class Event {
  public:
    Event() : core_(std::make_shared<Core>()) {}

    void set() {
        std::lock_guard lock(core_->mutex);
        core_->set = true;
        core_->waiters.wake_all();
    }
    bool is_set() const {
        std::lock_guard lock(core_->mutex);
        return core_->set;
    }
    asio::awaitable<void> wait() { (void)co_await next_from(*this); }

    std::optional<bool> select_poll() {
        std::lock_guard lock(core_->mutex);
        if (!core_->set) return std::nullopt;
        return true;
    }
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    struct Core {
        mutable std::mutex mutex;
        WaitList waiters;
        bool set{false};
    };
    std::shared_ptr<Core> core_;
};

}  // namespace qm::rt
