#pragma once
// A pool of threads for blocking work, with a cap on its threads.
//
// `spawn_blocking(fn)` queues `fn` and returns a JobHandle whose `result()` a task awaits (or selects on).
// Threads are started on demand up to the cap, all named `name`; further jobs wait in arrival order. An
// exception escaping `fn` makes the job failed (RtError::Failed with its text). A job that never ran because
// the pool was shut down first reads as cancelled. The destructor stops taking jobs, drops those not
// started and waits for the running ones.
//
// `unfinished_jobs()` counts the jobs queued or running, a job taken by a woken thread that has not started
// it yet included. A job leaves the count only after its outcome is set, its waiters' wake-ups are posted to
// their executors and the job (with what its function captured) is destroyed: once the count reads 0, no
// job of the pool touches anything again, and running the waiters' loops delivers every last wake-up.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "rt/task.hpp"
#include "sys/thread.hpp"

namespace qm::rt {

template <class T>
class JobHandle {
  public:
    JobHandle() = default;
    explicit JobHandle(std::shared_ptr<detail::OutcomeCell<T>> cell) : cell_(std::move(cell)) {}
    // A handle whose outcome is there at once, for a caller that started no job.
    static JobHandle settled(TaskOutcome<T> outcome) {
        auto cell = std::make_shared<detail::OutcomeCell<T>>();
        cell->set(std::move(outcome));
        return JobHandle(std::move(cell));
    }

    asio::awaitable<TaskOutcome<T>> result() { co_return co_await next_from(*this); }
    bool is_finished() const { return cell_->finished(); }
    // Blocks a plain thread (never a runtime's) until the job has finished; its outcome, which is then taken.
    TaskOutcome<T> wait_blocking() {
        (void)cell_->wait_blocking(std::nullopt);
        return *cell_->poll();
    }

    std::optional<TaskOutcome<T>> select_poll() { return cell_->poll(); }
    WatchPoint select_watch() { return {&cell_->mutex, &cell_->waiters}; }

  private:
    std::shared_ptr<detail::OutcomeCell<T>> cell_;
};

class BlockingPool {
  public:
    BlockingPool(std::string name, std::size_t max_threads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    template <class F>
    auto spawn_blocking(F fn) -> JobHandle<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto cell = std::make_shared<detail::OutcomeCell<R>>();
        submit(std::make_unique<Job<R, F>>(cell, std::move(fn)));
        return JobHandle<R>(std::move(cell));
    }

    std::size_t thread_count() const;
    // Threads waiting for a job. (A thread woken for a job counts as idle until it takes it: this is not a
    // test of whether the pool has work.)
    std::size_t idle_threads() const;
    // Jobs queued or running (see above).
    std::size_t unfinished_jobs() const;
    std::size_t max_threads() const noexcept { return max_threads_; }

  private:
    struct JobBase {
        virtual ~JobBase() = default;
        virtual void run() noexcept = 0;
    };
    template <class R, class F>
    struct Job final : JobBase {
        Job(std::shared_ptr<detail::OutcomeCell<R>> c, F f) : cell(std::move(c)), fn(std::move(f)) {}
        ~Job() override { cell->set(std::unexpected(TaskFailure{RtError::Cancelled, "pool shut down"})); }
        void run() noexcept override {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    cell->set({});
                } else {
                    cell->set(fn());
                }
            } catch (...) {
                cell->set(
                    std::unexpected(TaskFailure{RtError::Failed, detail::describe_current_exception()}));
            }
        }
        std::shared_ptr<detail::OutcomeCell<R>> cell;  // set() is ignored after the first outcome
        F fn;
    };

    void submit(std::unique_ptr<JobBase> job);
    void work();

    std::string name_;
    std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<JobBase>> queue_;
    std::vector<sys::NamedThread> threads_;
    std::size_t idle_{0};
    std::size_t running_{0};  // jobs taken from the queue and not yet destroyed
    bool stopping_{false};
};

}  // namespace qm::rt
