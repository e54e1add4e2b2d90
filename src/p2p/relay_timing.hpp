#pragma once
// Waits of the relay's client and server that must end early when their connection ends, so that no task is
// left parked on a timer of a connection that is gone.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace qm::p2p {

// Sleeps for `delay` on the executor's clock unless `stop` is set first; true when the whole time passed.
inline asio::awaitable<bool> sleep_unless(rt::Event& stop, rt::Duration delay) {
    rt::Timer timer(co_await asio::this_coro::executor);
    timer.arm_after(delay);
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(stop), rt::branch(timer));
    co_return picked.index() == 1;
}

}  // namespace qm::p2p
