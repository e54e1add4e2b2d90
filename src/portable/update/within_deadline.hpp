#pragma once
// Runs an operation as a task of its own under a deadline on the task's clock: its value, or nothing when
// the deadline came first (the task is then aborted, so its RAII clean-up runs) or the task ended without
// a value. The operation must own what it uses: it may outlive the wait by the moment its abort takes.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"

namespace qm::portable::update {

template <class T>
asio::awaitable<std::optional<T>> within_deadline(asio::awaitable<T> operation, rt::Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    rt::Timer timer(executor);
    timer.arm_at(deadline);
    rt::AbortOnDrop<T> task(rt::spawn<T>(executor, std::move(operation)));
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(task), rt::branch(timer));
    if (picked.index() == 1) co_return std::nullopt;
    auto outcome = std::move(std::get<0>(picked));
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

}  // namespace qm::portable::update
