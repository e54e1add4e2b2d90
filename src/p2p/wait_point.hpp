#pragma once
// Where the layer's waits wait, on the runtime kit's wake-up core (rt/wait.hpp).
//
// Guarantees:
// - A WaitPoint stands for one kind of readiness of one object: a stream's received data, a stream's send
//   room, an accept queue, the datagram queue, a connection's end. wake() resumes exactly the waits
//   subscribed to it, so a packet for one stream wakes only that stream's reader.
// - wait_on subscribes before it checks, so no wake-up is lost between the check and the suspension; its
//   check takes an item only when it returns it, so an abandoned wait loses nothing.
// - A cancelled wait (task abort, the losing branch of a race) ends with asio's operation_aborted, as every
//   runtime wait does.
// - A WaitPoint never moves while waits are subscribed (objects that own one live behind a pointer).
// - The layer runs on one executor; the mutex is the wake-up core's requirement, not a promise of thread
//   safety.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/select.hpp"

namespace qm::p2p {

class WaitPoint {
  public:
    WaitPoint() = default;
    WaitPoint(const WaitPoint&) = delete;
    WaitPoint& operator=(const WaitPoint&) = delete;

    void wake() {
        std::lock_guard lock(mutex_);
        waiters_.wake_all();
    }
    rt::WatchPoint watch() { return {&mutex_, &waiters_}; }

  private:
    std::mutex mutex_;
    rt::WaitList waiters_;
};

// A select source (rt/select.hpp) made of a check and the point that tells when to check again.
template <class Poll>
class PollSource {
  public:
    PollSource(WaitPoint& point, Poll& poll) : point_(&point), poll_(&poll) {}
    auto select_poll() { return (*poll_)(); }
    rt::WatchPoint select_watch() { return point_->watch(); }

  private:
    WaitPoint* point_;
    Poll* poll_;
};

// Waits until `poll` gives a value (it returns a std::optional), checking again after every wake-up of
// `point`. `poll` is taken by reference and must be a named object of the caller's: gcc 12 destroys some
// temporaries of a co_await expression twice, so a lambda written inside the call could release what it
// captured one time too many.
template <class Poll>
auto wait_on(WaitPoint& point, Poll& poll) -> asio::awaitable<typename std::invoke_result_t<Poll&>::value_type> {
    PollSource<Poll> source(point, poll);
    co_return co_await rt::next_from(source);
}

}  // namespace qm::p2p
