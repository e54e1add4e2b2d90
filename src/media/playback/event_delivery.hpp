#pragma once
// How the stage and the audio thread deliver the events that must not be lost to a full queue (a tile's
// end, the stage's or the thread's end): when the queue is full, the oldest queued event is taken out
// through the sender's own receiving end and thrown away to make room. Ordinary events are simply tried
// once and dropped when the queue is full.
//
// Guarantees:
// - Never blocks: at most 17 attempts, each a non-blocking send.
// - A queue without a reader (closed) discards the event; so does one that stays full for 17 attempts
//   (another sender refilling it, or no own receiving end to make room with).

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/thread_channel.hpp"

namespace qm::media {

inline constexpr int kDropOldestAttempts = 17;

// True when the event was queued.
template <class T>
bool send_dropping_oldest(rt::ThreadSender<T>& sender, rt::ThreadReceiver<T>* own_end, T event) {
    for (int attempt = 0; attempt < kDropOldestAttempts; ++attempt) {
        auto sent = sender.try_send(std::move(event));
        if (sent) return true;
        if (sent.error().error != rt::RtError::Full) return false;
        event = std::move(sent.error().value);
        if (own_end != nullptr) (void)own_end->try_recv();
    }
    return false;
}

// True when the event was queued; a full or closed queue drops it.
template <class T>
bool send_or_drop(rt::ThreadSender<T>& sender, T event) {
    return sender.try_send(std::move(event)).has_value();
}

// The queue's own receiving end, held by its owner for dropping the oldest until `take` hands it out.
template <class T>
class HeldEventEnd {
  public:
    explicit HeldEventEnd(rt::ThreadReceiver<T> end) : end_(std::move(end)) {}
    // The held end the first time; later, an end that is already closed.
    rt::ThreadReceiver<T> take() {
        std::lock_guard lock(mutex_);
        if (end_) {
            auto end = std::move(*end_);
            end_.reset();
            return end;
        }
        auto [tx, rx] = rt::thread_channel<T>(1);
        return std::move(rx);
    }
    bool send_dropping_oldest(rt::ThreadSender<T>& sender, T event) {
        std::lock_guard lock(mutex_);
        return qm::media::send_dropping_oldest(sender, end_ ? &*end_ : nullptr, std::move(event));
    }

  private:
    std::mutex mutex_;
    std::optional<rt::ThreadReceiver<T>> end_;
};

}  // namespace qm::media
