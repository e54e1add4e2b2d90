#pragma once
// A wake-up for coroutines on one executor: waiters sleep on a timer that never expires, notify() cancels
// it. Waiters re-check their condition after every wake-up; a cancelled waiter returns false.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::p2p {

class Event {
  public:
    explicit Event(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    void notify() { timer_.cancel(); }
    asio::any_io_executor executor() { return timer_.get_executor(); }

    // Sleeps until notify(); false when the waiting coroutine itself was cancelled.
    asio::awaitable<bool> wait() {
        asio::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() == asio::cancellation_type::none;
    }

  private:
    asio::steady_timer timer_;
};

}  // namespace qm::p2p
