#pragma once
// Broadcast channel: every receiver sees every event in order, or learns how many it lost.
//
//     auto [tx, rx] = rt::broadcast<NodeEvent>(256);
//
// - `send` never waits. With no receiver the event is dropped (send returns 0); otherwise it returns how
//   many receivers there are. The channel keeps the last `capacity` events.
// - A receiver that falls more than `capacity` events behind gets, once, an error Lagged with `missed` = the
//   number of events it lost, and then resumes from the oldest event still kept.
// - Once every sender is gone and a receiver has read everything kept, it gets Closed.
// - `subscribe` (on a sender or receiver) makes a receiver that sees events sent from then on.
// - A receiver is a select source whose result is std::expected<T, BroadcastError>.
// T must be copyable: each receiver gets its own copy.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/error.hpp"
#include "rt/select.hpp"

namespace qm::rt {

struct BroadcastError {
    RtError error;            // Lagged, Closed, or Empty (try_recv only)
    std::uint64_t missed{0};  // events lost, for a lagging receiver
    bool lagged() const noexcept { return missed > 0; }
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

template <class T>
struct BroadcastCore {
    explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    WaitList waiters;
    std::deque<T> kept;
    std::uint64_t next_seq{0};  // sequence number of the next event sent
    std::size_t capacity;
    std::size_t senders{1};
    std::size_t receivers{1};
    std::uint64_t oldest_seq() const { return next_seq - kept.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
  public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    // Both assignments let go of what was held before they return: clang 16 skips the destructor of a
    // by-value parameter made from `= {}` in a template, which kept the old value alive for good.
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) *this = BroadcastSender(other);
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            BroadcastSender taken(std::move(other));
            std::swap(core_, taken.core_);
        }
        return *this;
    }
    ~BroadcastSender() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) core_->waiters.wake_all();
    }

    // Returns the number of receivers that will see the event (0: dropped).
    std::size_t send(T event) {
        std::lock_guard lock(core_->mutex);
        if (core_->receivers == 0) return 0;
        core_->kept.push_back(std::move(event));
        ++core_->next_seq;
        if (core_->kept.size() > core_->capacity) core_->kept.pop_front();
        core_->waiters.wake_all();
        return core_->receivers;
    }

    BroadcastReceiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

  private:
    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    asio::awaitable<std::expected<T, BroadcastError>> recv() { co_return co_await next_from(*this); }

    // Errors as for recv, plus Empty when nothing new is there yet.
    std::expected<T, BroadcastError> try_recv() {
        if (auto taken = select_poll()) return std::move(*taken);
        return std::unexpected(BroadcastError{RtError::Empty, 0});
    }

    BroadcastReceiver subscribe() const {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        return BroadcastReceiver(core_, core_->next_seq);
    }

    std::optional<std::expected<T, BroadcastError>> select_poll() {
        std::lock_guard lock(core_->mutex);
        std::uint64_t oldest = core_->oldest_seq();
        if (next_ < oldest) {
            std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return std::unexpected(BroadcastError{RtError::Lagged, missed});
        }
        if (next_ < core_->next_seq) {
            T event = core_->kept[static_cast<std::size_t>(next_ - oldest)];
            ++next_;
            return event;
        }
        if (core_->senders == 0) return std::unexpected(BroadcastError{RtError::Closed, 0});
        return std::nullopt;
    }
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    void release() noexcept {
        auto core = std::move(core_);
        if (!core) return;
        std::lock_guard lock(core->mutex);
        --core->receivers;
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_{0};
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    return BroadcastReceiver<T>(core_, core_->next_seq);
}

template <class T>
struct BroadcastEnds {
    BroadcastSender<T> sender;
    BroadcastReceiver<T> receiver;
};

template <class T>
BroadcastEnds<T> broadcast(std::size_t capacity) {
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
    return BroadcastEnds<T>{BroadcastSender<T>(core), BroadcastReceiver<T>(core, 0)};
}

}  // namespace qm::rt
