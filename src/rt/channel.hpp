#pragma once
// Bounded multi-producer, single-consumer channel.
//
//     auto [tx, rx] = rt::channel<Command>(16);
//
// - `try_send` never waits: it fails with Full when `capacity` items are queued, with Closed once the
//   receiver is gone; either way the item comes back in the error.
// - `send` waits for room; it fails with Closed (item handed back) when the receiver goes, even mid-wait.
// - Senders are counted exactly: copying a Sender adds one, dropping (or moving from) one removes one. Once
//   the last sender is gone and the queue is drained, `recv` reports closed (std::nullopt). Items already
//   queued are still delivered first.
// - Dropping the receiver (or `close`) closes the channel for senders and drops the queued items.
// - The receiver is a select source whose result is std::optional<T> (nullopt: closed).
// - A receiver waiting for an item is woken by posting (wait.hpp), unless the channel was made with
//   ChannelWake::HandOver: then, when the item comes from a task of the receiver's own executor (a task
//   that a wake-up resumed), the receiver runs as soon as that task suspends, before other queued work.
// Any end may be used from any thread; waiting ends resume on their own executor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/error.hpp"
#include "rt/select.hpp"

namespace qm::rt {

namespace detail {

template <class T>
struct ChannelCore {
    ChannelCore(std::size_t cap, bool hand) : capacity(cap == 0 ? 1 : cap), hand_over(hand) {}
    std::mutex mutex;
    WaitList receiver_waiters;
    WaitList sender_waiters;
    std::deque<T> queue;
    std::size_t capacity;
    bool hand_over;
    std::size_t senders{1};
    bool receiver_alive{true};
};

// Ready when a sender may try again: there is room, or the receiver is gone.
template <class T>
struct RoomSource {
    ChannelCore<T>* core;
    std::optional<bool> select_poll() {
        std::lock_guard lock(core->mutex);
        if (!core->receiver_alive || core->queue.size() < core->capacity) return true;
        return std::nullopt;
    }
    WatchPoint select_watch() { return {&core->mutex, &core->sender_waiters}; }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Sender() { release(); }

    std::expected<void, Rejected<T>> try_send(T item) {
        if (!core_) return std::unexpected(Rejected<T>{RtError::Closed, std::move(item)});
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return std::unexpected(Rejected<T>{RtError::Closed, std::move(item)});
        if (core_->queue.size() >= core_->capacity) {
            return std::unexpected(Rejected<T>{RtError::Full, std::move(item)});
        }
        core_->queue.push_back(std::move(item));
        if (core_->hand_over) {
            core_->receiver_waiters.hand_over_all();
        } else {
            core_->receiver_waiters.wake_all();
        }
        return {};
    }

    // Waits for room. Errors: Closed (the receiver is gone; the item comes back).
    asio::awaitable<std::expected<void, Rejected<T>>> send(T item) {
        for (;;) {
            auto sent = try_send(std::move(item));
            if (sent || sent.error().error == RtError::Closed) co_return sent;
            item = std::move(sent.error().value);
            detail::RoomSource<T> room{core_.get()};
            co_await next_from(room);
        }
    }

    // The receiver is gone.
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }

  private:
    void release() noexcept {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) core_->receiver_waiters.wake_all();
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next item, or std::nullopt once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> recv() { co_return co_await next_from(*this); }

    // Errors: Empty (senders remain), Closed (no sender and nothing queued).
    std::expected<T, RtError> try_recv() {
        auto taken = select_poll();
        if (!taken) return std::unexpected(RtError::Empty);
        if (!*taken) return std::unexpected(RtError::Closed);
        return std::move(**taken);
    }

    // Closes for senders and drops what is queued.
    void close() noexcept {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
            core_->sender_waiters.wake_all();
        }
        core_.reset();
    }

    std::size_t queued() const {
        std::lock_guard lock(core_->mutex);
        return core_->queue.size();
    }

    std::optional<std::optional<T>> select_poll() {
        std::lock_guard lock(core_->mutex);
        if (!core_->queue.empty()) {
            std::optional<T> item(std::move(core_->queue.front()));
            core_->queue.pop_front();
            // A waiting sender may go on as soon as there is room: waiting for more room could leave it
            // stuck while the receiver waits on that very sender.
            if (!core_->sender_waiters.empty()) core_->sender_waiters.wake_all();
            return item;
        }
        // Closed: a present outer value holding an empty item, built in place.
        if (core_->senders == 0) return std::optional<std::optional<T>>(std::in_place);
        return std::nullopt;
    }
    WatchPoint select_watch() { return {&core_->mutex, &core_->receiver_waiters}; }

  private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct ChannelEnds {
    Sender<T> sender;
    Receiver<T> receiver;
};

// How a waiting receiver hears of an item (see the top of this file).
enum class ChannelWake : std::uint8_t { Posted, HandOver };

// `capacity` 0 is treated as 1.
template <class T>
ChannelEnds<T> channel(std::size_t capacity, ChannelWake wake = ChannelWake::Posted) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity, wake == ChannelWake::HandOver);
    return ChannelEnds<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qm::rt
