#pragma once
// An asynchronous mutex that serves waiters strictly in arrival order.
//
// `lock()` suspends until the mutex is handed to the caller; `unlock` (the guard's destructor) hands it
// directly to the longest waiter, so a later `try_lock` or `lock` can never overtake a waiter. A waiter
// aborted while queued leaves the queue; if the mutex was handed to it in the meantime it passes it on.
// The mutex must outlive its guards and waiters.

#include <mutex>
#include <optional>

#include "rt/wait.hpp"

namespace qm::rt {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() noexcept {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
        }
        bool owns_lock() const noexcept { return owner_ != nullptr; }

      private:
        AsyncMutex* owner_{nullptr};
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    // Succeeds only when the mutex is free and nobody waits.
    std::optional<Guard> try_lock();
    bool is_locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }

  private:
    struct Node {
        Waiter waiter;
        bool granted{false};
        Node* next{nullptr};
        Node* prev{nullptr};
    };
    // Removes a queued node when its wait ends early; passes the mutex on if it was already granted.
    struct QueueEntry {
        AsyncMutex* owner;
        Node* node;
        bool kept{false};
        ~QueueEntry();
    };

    void unlock() noexcept;
    void unlink(Node* node) noexcept;

    mutable std::mutex mutex_;
    bool locked_{false};
    Node* head_{nullptr};
    Node* tail_{nullptr};
};

}  // namespace qm::rt
