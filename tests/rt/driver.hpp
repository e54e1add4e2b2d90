#pragma once
// A deterministic test bed: an io_context run on the test's own thread, with a virtual clock installed.
// Time moves only through `advance`, which steps from alarm to alarm and lets the woken tasks run at each
// step, as a real runtime would between ticks.

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace qm::rt::testing {

using namespace std::chrono_literals;

class Driver {
  public:
    Driver() : clock(std::make_shared<VirtualClock>()) { install_clock(context, clock); }
    ~Driver() {
        // Tasks still waiting are aborted and unwound, so that no frame outlives the test.
        abort_all_tasks(executor());
        run();
    }

    asio::any_io_executor executor() { return context.get_executor(); }

    template <class T>
    JoinHandle<T> spawn(asio::awaitable<T> body) {
        return rt::spawn<T>(executor(), std::move(body));
    }

    // Runs every handler that is ready, including those they queue; returns how many ran.
    std::size_t run() {
        std::size_t total = 0;
        for (;;) {
            context.restart();
            std::size_t ran = context.poll();
            if (ran == 0) return total;
            total += ran;
        }
    }

    void advance(Duration step) { advance_to(clock->now() + step); }
    void advance_to(Instant target) {
        run();
        for (;;) {
            auto next = clock->next_alarm();
            if (!next || *next > target) break;
            clock->advance_to(*next);
            run();
        }
        clock->advance_to(target);
        run();
    }

    Instant now() const { return clock->now(); }

    // The outcome of a finished task, without waiting; nothing while it still runs.
    template <class T>
    std::optional<TaskOutcome<T>> outcome(JoinHandle<T>& handle) {
        return handle.join_blocking(std::chrono::steady_clock::now());
    }
    // The value of a task that must have finished with one.
    template <class T>
    T value(JoinHandle<T>& handle) {
        auto finished = outcome(handle);
        if (!finished) throw std::logic_error("task still running");
        if (!*finished) throw std::logic_error("task failed: " + finished->error().what);
        if constexpr (!std::is_void_v<T>) return std::move(**finished);
    }

    asio::io_context context{1};
    std::shared_ptr<VirtualClock> clock;
};

}  // namespace qm::rt::testing
