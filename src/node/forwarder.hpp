#pragma once
// Forwarder threads: each carries one media thread's channel into one bounded queue that an engine task
// reads, so that the engine never blocks on a media channel and a media thread never waits for the engine.
//
// Guarantees:
// - The forwarder waits on its source at most 50 ms at a time. An item goes to the queue's tail when there
//   is room, and is dropped when the queue is full (the forwarder never waits for room) or closed (the
//   forwarder then ends). A source whose senders are all gone ends the forwarder after everything still
//   queued in it was forwarded. A queue whose receiver went ends the forwarder within 50 ms.
// - When it leaves its loop the thread releases, in this order: its done signal, the source, the queue's
//   only sender (so the engine still receives what was queued, then sees the queue end).
// - `stop_forwarder` (what dropping a ForwarderThread does) waits up to 200 ms for the done signal, then
//   joins the thread, or past the limit leaves it running detached until its queue closes or its source
//   ends. Nothing is reported either way; a panic payload from the join is discarded. It blocks its caller,
//   so engine tasks stop forwarders inside a blocking job.
// - A thread that cannot be started releases the queue, the done signal and the source (the media side's
//   later sends fail as disconnected) and the error is returned; nothing keeps running.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/channel.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::node {

inline constexpr std::chrono::milliseconds kForwarderPoll{50};
inline constexpr std::chrono::milliseconds kForwarderStopWait{200};

// Starts an OS thread; replaceable so that tests can make thread creation fail.
using ThreadStarter =
    std::function<std::expected<sys::NamedThread, sys::SysError>(std::string name, std::move_only_function<void()> body)>;

inline ThreadStarter default_thread_starter() {
    return [](std::string name, std::move_only_function<void()> body) {
        return sys::NamedThread::start(std::move(name), std::move(body));
    };
}

class ForwarderThread {
public:
    ForwarderThread(rt::DoneWaiter done, sys::NamedThread thread) : done_(std::move(done)), thread_(std::move(thread)) {}
    ForwarderThread(ForwarderThread&&) noexcept = default;
    ForwarderThread& operator=(ForwarderThread&& other) noexcept {
        if (this != &other) {
            stop();
            done_ = std::move(other.done_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~ForwarderThread() { stop(); }

    // stop_forwarder: waits up to 200 ms, then joins or detaches. Later calls do nothing.
    void stop() noexcept {
        if (!thread_ || !thread_->joinable()) {
            thread_.reset();
            return;
        }
        if (done_ && done_->wait_for(kForwarderStopWait)) {
            (void)thread_->join();  // a panic payload is discarded
        } else {
            thread_->detach();
        }
        thread_.reset();
        done_.reset();
    }
    // Lets the thread go without waiting: it ends by itself once its queue or its source is gone.
    void detach_unstopped() noexcept {
        if (thread_ && thread_->joinable()) thread_->detach();
        thread_.reset();
        done_.reset();
    }
    bool stopped() const noexcept { return !thread_.has_value(); }
    // Whether the thread has left its loop (its done signal fired).
    bool finished() const { return done_ && done_->is_done(); }

private:
    std::optional<rt::DoneWaiter> done_;
    std::optional<sys::NamedThread> thread_;
};

using ForwarderList = std::vector<ForwarderThread>;

// What one forwarder did: items handed to its queue, and items dropped because the queue was full.
// Written by the forwarder thread alone, read by the engine.
struct ForwarderCounters {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> dropped{0};
};

// drop_forwarder_list: stops every entry, first to last, then empties the list.
inline void drop_forwarder_list(ForwarderList& list) {
    for (auto& f : list) f.stop();
    list.clear();
}

template <class T>
struct StartedForwarder {
    ForwarderThread thread;
    rt::Receiver<T> queue;
};

namespace detail {

// The thread's share: released in the order the guarantees state.
template <class T, class U = T>
struct ForwarderEnds {
    std::optional<rt::DoneNotifier> done;
    std::optional<rt::ThreadReceiver<T>> source;
    std::optional<rt::Sender<U>> queue;
    std::shared_ptr<ForwarderCounters> counters;
    std::function<U(T)> map;  // only when the queue's items are of another type
};

template <class T, class U>
void forward_to_async_channel(ForwarderEnds<T, U>& ends) {
    for (;;) {
        auto item = ends.source->recv_for(kForwarderPoll);
        if (!item) {
            if (item.error() == rt::RtError::Timeout) {
                if (ends.queue->is_closed()) break;
                continue;
            }
            break;  // every sender is gone and nothing is left
        }
        auto sent = [&] {
            if constexpr (std::is_same_v<T, U>) {
                return ends.queue->try_send(std::move(*item));
            } else {
                return ends.queue->try_send(ends.map(std::move(*item)));
            }
        }();
        if (!sent && sent.error().error == rt::RtError::Closed) break;
        // Full: the item is dropped; the media side is never held up.
        if (ends.counters)
            (sent ? ends.counters->sent : ends.counters->dropped).fetch_add(1, std::memory_order_relaxed);
    }
    ends.done.reset();
    ends.source.reset();
    ends.queue.reset();
    ends.counters.reset();
}

}  // namespace detail

// Starts "node-fwd-<suffix>" between `source` and a new queue of `capacity`, counting into `counters` when
// given. Errors: the thread-creation failure (source, queue and done signal are released).
// `spawn_mapped_forwarder` is the same with each item turned into the queue's type by `map` on the way.
template <class T, class U>
std::expected<StartedForwarder<U>, sys::SysError> spawn_mapped_forwarder(
    const std::string& suffix, rt::ThreadReceiver<T> source, std::size_t capacity, std::function<U(T)> map,
    const ThreadStarter& start = default_thread_starter(), std::shared_ptr<ForwarderCounters> counters = nullptr) {
    auto [queue_tx, queue_rx] = rt::channel<U>(capacity);
    auto done = rt::done_signal();
    auto ends = std::make_shared<detail::ForwarderEnds<T, U>>();
    ends->done.emplace(std::move(done.notifier));
    ends->source.emplace(std::move(source));
    ends->queue.emplace(std::move(queue_tx));
    ends->counters = std::move(counters);
    ends->map = std::move(map);
    auto thread = start("node-fwd-" + suffix, [ends] { detail::forward_to_async_channel(*ends); });
    if (!thread) {
        // The body never ran: release everything now, the source first so the media side sees it gone.
        ends->source.reset();
        ends->queue.reset();
        ends->done.reset();
        return std::unexpected(thread.error());
    }
    return StartedForwarder<U>{ForwarderThread(std::move(done.waiter), std::move(*thread)), std::move(queue_rx)};
}

template <class T>
std::expected<StartedForwarder<T>, sys::SysError> spawn_forwarder(
    const std::string& suffix, rt::ThreadReceiver<T> source, std::size_t capacity,
    const ThreadStarter& start = default_thread_starter(),
    std::shared_ptr<ForwarderCounters> counters = nullptr) {
    return spawn_mapped_forwarder<T, T>(suffix, std::move(source), capacity, {}, start, std::move(counters));
}

}  // namespace qm::node
