/*
 * Both ends share one heap-allocated core, and its mutex guards the value and the two alive flags.
 * Sending or dropping the sender clears its flag and wakes the waiters, which then poll the core
 * again to learn the outcome. Each end gives up its pointer to the core when it is finished, so an
 * end with a null pointer counts as closed. The core is freed with the last end that holds it.
 */
#pragma once
// One-shot channel: one value, sent at most once.
//
// - `send` fails with Closed (value handed back) when the receiver is gone.
// - The receiver gets the value, or Closed when the sender was dropped without sending.
// - The receiver is a select source whose result is std::expected<T, RtError>.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/error.hpp"
#include "rt/select.hpp"

namespace qm::rt {

namespace detail {
template <class T>
struct OneshotCore {
    std::mutex mutex;
    WaitList waiters;
    std::optional<T> value;
    bool sender_alive{true};
    bool receiver_alive{true};
    bool delivered{false};
};
}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    // The old channel is released first: overwriting the pointer alone would leave its sender
    // marked alive and its receiver waiting forever.
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Consumes the sender. Errors: Closed.
    std::expected<void, Rejected<T>> send(T value) {
        // Emptying core_ makes the destructor's release a no-op and a second send fail with
        // Closed. The local pointer is declared before the lock, so the mutex outlives the unlock.
        auto core = std::move(core_);
        if (!core) return std::unexpected(Rejected<T>{RtError::Closed, std::move(value)});
        std::lock_guard lock(core->mutex);
        core->sender_alive = false;
        if (!core->receiver_alive) return std::unexpected(Rejected<T>{RtError::Closed, std::move(value)});
        core->value.emplace(std::move(value));
        core->waiters.wake_all();
        return {};
    }
    // Also true once send has been called, whatever its result, because send empties core_.
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

  private:
    void release() noexcept {
        auto core = std::move(core_);
        if (!core) return;
        std::lock_guard lock(core->mutex);
        core->sender_alive = false;
        core->waiters.wake_all();
    }
    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // Errors: Closed.
    asio::awaitable<std::expected<T, RtError>> recv() { co_return co_await next_from(*this); }
    // Errors: Empty (not sent yet), Closed.
    std::expected<T, RtError> try_recv() {
        if (auto taken = select_poll()) return std::move(*taken);
        return std::unexpected(RtError::Empty);
    }

    // An empty optional means keep waiting; Closed is a ready result, so it ends a wait.
    std::optional<std::expected<T, RtError>> select_poll() {
        if (!core_) return std::unexpected(RtError::Closed);
        std::lock_guard lock(core_->mutex);
        // The value is checked before the flag because a successful send also clears sender_alive;
        // the other order would report Closed and lose the value. Once it is taken, later polls
        // give Closed.
        if (core_->value) {
            T value = std::move(*core_->value);
            core_->value.reset();
            core_->delivered = true;
            return value;
        }
        if (!core_->sender_alive) return std::unexpected(RtError::Closed);
        return std::nullopt;
    }
    // Needs a non-null core_. The waits poll before they subscribe, and an empty receiver already
    // polls as Closed.
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    void release() noexcept {
        auto core = std::move(core_);
        if (!core) return;
        // Declared before the lock so that an unreceived value is destroyed after the mutex is
        // released; its destructor may then use the sender without deadlock.
        std::optional<T> dropped;
        std::lock_guard lock(core->mutex);
        core->receiver_alive = false;
        dropped.swap(core->value);
    }
    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
struct OneshotEnds {
    OneshotSender<T> sender;
    OneshotReceiver<T> receiver;
};

template <class T>
OneshotEnds<T> oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return OneshotEnds<T>{OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace qm::rt
