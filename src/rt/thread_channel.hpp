#pragma once
// Channels between plain threads (media threads, which run no runtime), with timed receive.
//
// thread_channel<T>(capacity): a bounded queue (kUnbounded for none) with the sender counting of the
// asynchronous channel: copies count, the last sender gone plus an empty queue reads Closed, a dropped
// receiver makes sends fail with Closed and drops what is queued. `recv_for(limit)` waits at most `limit`
// (Timeout); `send` blocks while the queue is full. Items sit in a ring (ring_queue.hpp) made at creation
// for up to 16 items (the capacity when smaller) that grows only when more are queued at once, so a
// channel in use allocates nothing per item.
//
// done_signal(): a DoneNotifier that the thread holds (RAII: it signals when dropped, so a thread that ends
// any way at all is seen as done) and a DoneWaiter with `wait_for(limit)`, for joins with a time limit.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>

#include "rt/clock.hpp"
#include "rt/error.hpp"
#include "rt/ring_queue.hpp"

namespace qm::rt {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {
template <class T>
struct ThreadChannelCore {
    static constexpr std::size_t kInitialRoom = 16;
    explicit ThreadChannelCore(std::size_t cap)
        : queue(std::min(cap == 0 ? 1 : cap, kInitialRoom)), capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    RingQueue<T> queue;
    std::size_t capacity;
    std::size_t senders{1};
    bool receiver_alive{true};
};
}  // namespace detail

template <class T>
class ThreadSender {
  public:
    ThreadSender() = default;
    explicit ThreadSender(std::shared_ptr<detail::ThreadChannelCore<T>> core) : core_(std::move(core)) {}
    ThreadSender(const ThreadSender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    ThreadSender(ThreadSender&&) noexcept = default;
    // Both assignments let go of what was held before they return: clang 16 skips the destructor of a
    // by-value parameter made from `= {}` in a template, which kept the old value alive for good.
    ThreadSender& operator=(const ThreadSender& other) {
        if (this != &other) *this = ThreadSender(other);
        return *this;
    }
    ThreadSender& operator=(ThreadSender&& other) noexcept {
        if (this != &other) {
            ThreadSender taken(std::move(other));
            std::swap(core_, taken.core_);
        }
        return *this;
    }
    ~ThreadSender() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
        }
        core_->readable.notify_all();
    }

    // Errors: Full, Closed (the item comes back).
    std::expected<void, Rejected<T>> try_send(T item) {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return std::unexpected(Rejected<T>{RtError::Closed, std::move(item)});
            if (core_->queue.size() >= core_->capacity) {
                return std::unexpected(Rejected<T>{RtError::Full, std::move(item)});
            }
            core_->queue.push_back(std::move(item));
        }
        core_->readable.notify_one();
        return {};
    }
    // Whether a try_send now would find the queue full (a closed channel is not full), for senders that
    // skip work whose result could not be queued.
    bool is_full() const {
        std::lock_guard lock(core_->mutex);
        return core_->receiver_alive && core_->queue.size() >= core_->capacity;
    }
    // Blocks while full. Errors: Closed.
    std::expected<void, Rejected<T>> send(T item) {
        {
            std::unique_lock lock(core_->mutex);
            core_->writable.wait(
                lock, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
            if (!core_->receiver_alive) return std::unexpected(Rejected<T>{RtError::Closed, std::move(item)});
            core_->queue.push_back(std::move(item));
        }
        core_->readable.notify_one();
        return {};
    }

  private:
    std::shared_ptr<detail::ThreadChannelCore<T>> core_;
};

template <class T>
class ThreadReceiver {
  public:
    ThreadReceiver() = default;
    explicit ThreadReceiver(std::shared_ptr<detail::ThreadChannelCore<T>> core) : core_(std::move(core)) {}
    ThreadReceiver(ThreadReceiver&&) noexcept = default;
    ThreadReceiver& operator=(ThreadReceiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~ThreadReceiver() { close(); }

    // Errors: Empty, Closed.
    std::expected<T, RtError> try_recv() { return take(std::unique_lock(core_->mutex)); }
    // Blocks until an item comes or the channel closes. Errors: Closed.
    std::expected<T, RtError> recv() {
        std::unique_lock lock(core_->mutex);
        core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take(std::move(lock));
    }
    // Errors: Timeout, Closed.
    std::expected<T, RtError> recv_for(Duration limit) {
        std::unique_lock lock(core_->mutex);
        bool ready = core_->readable.wait_until(lock, saturating_add(std::chrono::steady_clock::now(), limit),
                                                [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (!ready) return std::unexpected(RtError::Timeout);
        return take(std::move(lock));
    }

    void close() noexcept {
        auto core = std::move(core_);
        if (!core) return;
        RingQueue<T> dropped;
        {
            std::lock_guard lock(core->mutex);
            core->receiver_alive = false;
            dropped.swap(core->queue);
        }
        core->writable.notify_all();
    }

  private:
    std::expected<T, RtError> take(std::unique_lock<std::mutex> lock) {
        if (!core_->queue.empty()) {
            T item = std::move(core_->queue.front());
            core_->queue.pop_front();
            lock.unlock();
            core_->writable.notify_one();
            return item;
        }
        return std::unexpected(core_->senders == 0 ? RtError::Closed : RtError::Empty);
    }
    std::shared_ptr<detail::ThreadChannelCore<T>> core_;
};

template <class T>
struct ThreadChannelEnds {
    ThreadSender<T> sender;
    ThreadReceiver<T> receiver;
};

template <class T>
ThreadChannelEnds<T> thread_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ThreadChannelCore<T>>(capacity);
    return ThreadChannelEnds<T>{ThreadSender<T>(core), ThreadReceiver<T>(core)};
}

namespace detail {
struct DoneCore {
    std::mutex mutex;
    std::condition_variable changed;
    bool done{false};
};
}  // namespace detail

class DoneNotifier {
  public:
    explicit DoneNotifier(std::shared_ptr<detail::DoneCore> core) : core_(std::move(core)) {}
    DoneNotifier(DoneNotifier&&) noexcept = default;
    DoneNotifier& operator=(DoneNotifier&&) = delete;
    ~DoneNotifier() { signal(); }
    void signal() noexcept {
        auto core = std::move(core_);
        if (!core) return;
        {
            std::lock_guard lock(core->mutex);
            core->done = true;
        }
        core->changed.notify_all();
    }

  private:
    std::shared_ptr<detail::DoneCore> core_;
};

class DoneWaiter {
  public:
    explicit DoneWaiter(std::shared_ptr<detail::DoneCore> core) : core_(std::move(core)) {}
    bool is_done() const {
        std::lock_guard lock(core_->mutex);
        return core_->done;
    }
    // True when done within `limit`.
    bool wait_for(Duration limit) const {
        std::unique_lock lock(core_->mutex);
        return core_->changed.wait_until(lock, saturating_add(std::chrono::steady_clock::now(), limit),
                                         [&] { return core_->done; });
    }

  private:
    std::shared_ptr<detail::DoneCore> core_;
};

struct DoneSignal {
    DoneNotifier notifier;
    DoneWaiter waiter;
};

inline DoneSignal done_signal() {
    auto core = std::make_shared<detail::DoneCore>();
    return DoneSignal{DoneNotifier(core), DoneWaiter(core)};
}

}  // namespace qm::rt
