#pragma once
// A set-once cell: the first value wins and is never replaced.
//
// - `set` stores the value unless one is there (AlreadySet, value handed back).
// - `get` returns the value or null, never waiting.
// - `get_or_init(fn)` runs `fn` once; a caller on another thread that arrives during the initialisation
//   blocks until it is done and then sees the same value. `fn` must not touch the same cell.
// The value lives as long as the cell and is never moved once stored.

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>

#include "rt/error.hpp"

namespace qm::rt {

template <class T>
class OnceCell {
  public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    std::expected<void, Rejected<T>> set(T value) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) {
            return std::unexpected(Rejected<T>{RtError::AlreadySet, std::move(value)});
        }
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return {};
    }

    const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
    T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
    bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }

    template <class F>
    const T& get_or_init(F&& init) {
        if (const T* ready = get()) return *ready;
        std::lock_guard lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(init());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

  private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace qm::rt
