#pragma once
// A runtime: one io_context run by one named thread. Tasks that share state run on that thread, so they need
// no locks between them; other threads reach the runtime through its handle.
//
// - `Runtime::start(name, clock)` starts the thread (kernel name cut to 15 bytes, full name kept for logs)
//   and installs the clock that the runtime's timers read (the real clock unless one is given).
// - RuntimeHandle is a cheap copyable value, usable from any thread and valid after the runtime is gone:
//   `post` runs a function on the runtime thread, `spawn` starts a task, `block_on` runs a task and waits for
//   its result from a thread outside the runtime with a time limit (measured on the runtime's clock, so a
//   virtual clock drives it in tests; with the real clock the waiting thread also gives up by itself).
// - `shutdown(limit)` is orderly: it stops taking work, aborts every task, lets them unwind (each one's
//   clean-up runs) until none is left or the limit passes, then stops and joins the thread. No task is left
//   half run: a task either finished, or was aborted at a suspension point and unwound. When the limit
//   passes (a task blocks the thread) the thread is left detached to finish on its own and shutdown reports
//   false. Once that task returns the thread ends without running anything more, and the runtime frees what
//   it owns when its last handle is gone: work still queued is dropped unrun (a task dropped so reads as
//   cancelled). Only what the queued work itself captured can keep it: a queued function or task that holds
//   a handle to its own runtime keeps the runtime, and itself, alive. The destructor shuts down with a limit
//   of one second.
// - An idle runtime thread keeps looking for new work for 50 µs before it blocks, so that hand-offs from
//   other threads in quick succession do not each pay for waking a sleeping thread.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "rt/clock.hpp"
#include "rt/error.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "sys/thread.hpp"

namespace qm::rt {

namespace detail {
struct RuntimeCore;
bool runtime_accepts_work(const RuntimeCore& core) noexcept;
bool runtime_is_current(const RuntimeCore& core) noexcept;
asio::any_io_executor runtime_executor(const RuntimeCore& core);
bool real_time_limits(const RuntimeCore& core) noexcept;
}  // namespace detail

class RuntimeHandle {
  public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

    explicit operator bool() const noexcept { return core_ != nullptr; }
    asio::any_io_executor executor() const { return detail::runtime_executor(*core_); }
    std::shared_ptr<Clock> clock() const;
    // The runtime thread's full name.
    const std::string& name() const;
    // True on the runtime's own thread.
    bool is_current() const noexcept { return detail::runtime_is_current(*core_); }
    // False once shut-down has begun.
    bool accepts_work() const noexcept { return detail::runtime_accepts_work(*core_); }

    // Runs `fn` on the runtime thread; false (and `fn` dropped) once shut-down has begun.
    template <class F>
    bool post(F fn) const {
        if (!accepts_work()) return false;
        asio::post(executor(), std::move(fn));
        return true;
    }

    // Starts a task; after shut-down has begun the task never runs and its handle reads as cancelled.
    template <class T>
    JoinHandle<T> spawn(asio::awaitable<T> body) const {
        if (!accepts_work()) {
            auto state = std::make_shared<detail::TaskState<T>>(executor());
            state->set(std::unexpected(TaskFailure{RtError::Cancelled, error_text(RtError::ShutDown)}));
            return JoinHandle<T>(std::move(state));
        }
        return rt::spawn<T>(executor(), std::move(body));
    }
    void spawn_detached(asio::awaitable<void> body) const { spawn<void>(std::move(body)).detach(); }

    // Runs `body` as a task and waits for its value, at most `limit`. Errors: Timeout (the task is then
    // aborted), Failed, Cancelled, ShutDown (the runtime stopped first), WrongThread (called on the runtime
    // thread itself, where waiting would never end).
    template <class T>
    std::expected<T, RtError> block_on(asio::awaitable<T> body, Duration limit) const;

  private:
    std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
  public:
    static constexpr Duration kDefaultShutdownLimit = std::chrono::seconds(1);

    // Errors: ThreadStart.
    static std::expected<std::unique_ptr<Runtime>, RtError> start(std::string thread_name,
                                                                  std::shared_ptr<Clock> clock = nullptr);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    RuntimeHandle handle() const { return RuntimeHandle(core_); }
    // True when every task ended and the thread was joined within `limit`. Later calls return the first
    // call's answer. Called on the runtime thread itself it only begins the shut-down and returns false.
    bool shutdown(Duration limit = kDefaultShutdownLimit);

  private:
    explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RuntimeCore> core_;
    sys::NamedThread thread_;
};

// ---- implementation

namespace detail {

template <class T>
asio::awaitable<std::expected<T, RtError>> run_with_limit(JoinHandle<T> task, std::shared_ptr<Clock> clock,
                                                          Duration limit) {
    Timer deadline(co_await asio::this_coro::executor, clock);
    deadline.arm_after(limit);
    AbortOnDrop<T> guarded(std::move(task));
    auto picked = co_await select(SelectOrder::fixed(), branch(guarded), branch(deadline));
    if (picked.index() == 1) co_return std::unexpected(RtError::Timeout);
    auto outcome = std::move(std::get<0>(picked));
    if (outcome) {
        if constexpr (std::is_void_v<T>) {
            co_return std::expected<T, RtError>();
        } else {
            co_return std::move(*outcome);
        }
    }
    co_return std::unexpected(outcome.error().error);
}

}  // namespace detail

template <class T>
std::expected<T, RtError> RuntimeHandle::block_on(asio::awaitable<T> body, Duration limit) const {
    if (is_current()) return std::unexpected(RtError::WrongThread);
    if (!accepts_work()) return std::unexpected(RtError::ShutDown);
    auto ex = executor();
    auto task = rt::spawn<T>(ex, std::move(body));
    auto waiter =
        rt::spawn<std::expected<T, RtError>>(ex, detail::run_with_limit<T>(std::move(task), clock(), limit));
    std::optional<std::chrono::steady_clock::time_point> backstop;
    if (detail::real_time_limits(*core_)) {
        // The runtime enforces the limit; this only keeps a wedged runtime thread from holding us forever.
        backstop = saturating_add(saturating_add(std::chrono::steady_clock::now(), limit),
                                  std::chrono::milliseconds(100));
    }
    auto outcome = waiter.join_blocking(backstop);
    if (!outcome) {
        waiter.abort();
        return std::unexpected(RtError::Timeout);
    }
    auto stopped_by_shutdown = [this](RtError error) {
        return error == RtError::Cancelled && !accepts_work() ? RtError::ShutDown : error;
    };
    if (!*outcome) return std::unexpected(stopped_by_shutdown(outcome->error().error));
    auto& inner = **outcome;
    if (!inner) return std::unexpected(stopped_by_shutdown(inner.error()));
    return std::move(inner);
}

}  // namespace qm::rt
