#pragma once
// Latest-value channel: one current value with a version, watched by any number of receivers.
//
//     auto [tx, rx] = rt::watch<std::optional<Ticket>>(std::nullopt);
//
// - The sender holds the value even with no receiver. Every `send` bumps the version and wakes receivers;
//   `send_if_modified(fn)` lets `fn` edit the value under the lock and bumps only when it returns true;
//   `replace_if_changed(v)` stores and bumps only when `v` differs from the current value.
// - Senders are counted; once the last one is gone the channel is closed and waiting receivers wake.
// - A receiver remembers the version it has seen. `borrow` copies the current value; `borrow_and_mark_seen`
//   also marks it seen; `borrow_with_changed` adds the unseen flag; `has_changed` tells whether a version it
//   has not seen exists; `changed()` waits for one (and marks it seen) or reports Closed when the sender is
//   gone and nothing unseen is left; `wait_for(pred)` waits until the value satisfies `pred` (checking the
//   current value first) and returns a copy, or Closed. `mark_changed` puts the receiver one version behind;
//   `mark_unchanged` catches it up.
// - A receiver is a select source with the semantics of `changed()` (result std::expected<void, RtError>).
// - Readers copy the value under the lock and never hold it across a suspension.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/error.hpp"
#include "rt/select.hpp"

namespace qm::rt {

namespace detail {

template <class T>
struct WatchCore {
    explicit WatchCore(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    WaitList waiters;
    T value;
    std::uint64_t version{0};
    std::size_t senders{1};
    std::size_t receivers{1};
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
    WatchSender(const WatchSender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    WatchSender(WatchSender&&) noexcept = default;
    // Both assignments let go of what was held before they return: clang 16 skips the destructor of a
    // by-value parameter made from `= {}` in a template, which kept the old value alive for good.
    WatchSender& operator=(const WatchSender& other) {
        if (this != &other) *this = WatchSender(other);
        return *this;
    }
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            WatchSender taken(std::move(other));
            std::swap(core_, taken.core_);
        }
        return *this;
    }
    ~WatchSender() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) core_->waiters.wake_all();
    }

    void send(T value) {
        send_if_modified([&](T& current) {
            current = std::move(value);
            return true;
        });
    }
    // Stores `value`, returns the previous one.
    T send_replace(T value) {
        std::lock_guard lock(core_->mutex);
        T previous = std::exchange(core_->value, std::move(value));
        bump();
        return previous;
    }
    template <class F>
    bool send_if_modified(F&& modify) {
        std::lock_guard lock(core_->mutex);
        if (!modify(core_->value)) return false;
        bump();
        return true;
    }
    bool replace_if_changed(T value) {
        return send_if_modified([&](T& current) {
            if (current == value) return false;
            current = std::move(value);
            return true;
        });
    }

    T borrow() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(core_->mutex);
        return core_->version;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }
    // A receiver that has seen the current version.
    WatchReceiver<T> subscribe() const;

  private:
    void bump() {
        ++core_->version;
        core_->waiters.wake_all();
    }
    std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}
    WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->receivers;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
    // Both assignments let go of what was held before they return: clang 16 skips the destructor of a
    // by-value parameter made from `= {}` in a template, which kept the old value alive for good.
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) *this = WatchReceiver(other);
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            WatchReceiver taken(std::move(other));
            std::swap(core_, taken.core_);
            std::swap(seen_, taken.seen_);
        }
        return *this;
    }
    ~WatchReceiver() {
        auto core = std::move(core_);
        if (!core) return;
        std::lock_guard lock(core->mutex);
        --core->receivers;
    }

    T borrow() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }
    // The value and whether it is a version not yet seen, read together (nothing is marked).
    std::pair<T, bool> borrow_with_changed() const {
        std::lock_guard lock(core_->mutex);
        return {core_->value, core_->version != seen_};
    }
    T borrow_and_mark_seen() {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version;
        return core_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(core_->mutex);
        return core_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->senders == 0;
    }
    std::uint64_t seen_version() const noexcept { return seen_; }
    void mark_changed() {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version - 1;
    }
    void mark_unchanged() {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version;
    }

    // Errors: Closed.
    asio::awaitable<std::expected<void, RtError>> changed() { co_return co_await next_from(*this); }

    // Errors: Closed (the sender went while the value did not satisfy `pred`).
    template <class Pred>
    asio::awaitable<std::expected<T, RtError>> wait_for(Pred pred) {
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                seen_ = core_->version;
                if (pred(static_cast<const T&>(core_->value))) co_return core_->value;
                if (core_->senders == 0) co_return std::unexpected(RtError::Closed);
            }
            auto change = co_await changed();
            if (!change) {
                std::lock_guard lock(core_->mutex);
                if (pred(static_cast<const T&>(core_->value))) co_return core_->value;
                co_return std::unexpected(RtError::Closed);
            }
        }
    }

    std::optional<std::expected<void, RtError>> select_poll() {
        std::lock_guard lock(core_->mutex);
        if (core_->version != seen_) {
            seen_ = core_->version;
            return std::expected<void, RtError>();
        }
        if (core_->senders == 0) return std::unexpected(RtError::Closed);
        return std::nullopt;
    }
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_{0};
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return WatchReceiver<T>(core_, core_->version);
}

template <class T>
struct WatchEnds {
    WatchSender<T> sender;
    WatchReceiver<T> receiver;
};

template <class T>
WatchEnds<T> watch(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    return WatchEnds<T>{WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace qm::rt
