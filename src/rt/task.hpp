#pragma once
// Tasks: coroutines spawned on an executor, with an outcome, abort, abort-on-drop holders and join sets.
//
// - `spawn` starts a task and returns a JoinHandle; dropping the handle detaches the task (it keeps running).
//   `spawn_detached` keeps no handle.
// - Outcome: the value, failed (an exception escaped; its text is kept) or cancelled (aborted, or its frame
//   was destroyed before it finished, as when its runtime goes away).
// - `abort` may be called from any thread, any number of times, and is never waited for: it marks the task
//   and delivers a terminal cancellation on the task's own thread. The task stops at its next suspension
//   point: the wait it is in (or the next one it starts) throws asio::system_error(operation_aborted), and
//   its frames unwind, running their RAII clean-up. A task that ends normally despite the abort keeps its
//   value.
// - Every task is recorded by its io_context (`abort_all_tasks`, `live_tasks`), which is how a runtime's
//   shut-down reaches all of them.
// - A JoinSet yields its tasks' outcomes in the order they finish; dropping it aborts what is left.

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "rt/error.hpp"
#include "rt/select.hpp"

namespace qm::rt {

using TaskId = std::uint64_t;

// Why a task gave no value: RtError::Failed (with the escaped exception's text) or RtError::Cancelled.
struct TaskFailure {
    RtError error;
    std::string what;
    friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

namespace detail {

// The outcome of a task or job, delivered once; a select source for whoever waits on it.
template <class T>
struct OutcomeCell {
    void set(TaskOutcome<T> value) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            outcome.emplace(std::move(value));
            waiters.wake_all();
            notify = std::move(listener);
        }
        finished_cv.notify_all();
        if (notify) notify();
    }
    // For a thread outside any runtime: waits until finished or `deadline` (none: no limit).
    bool wait_blocking(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex);
        if (!deadline) {
            finished_cv.wait(lock, [&] { return done; });
            return true;
        }
        return finished_cv.wait_until(lock, *deadline, [&] { return done; });
    }
    std::optional<TaskOutcome<T>> take() {
        std::lock_guard lock(mutex);
        if (!outcome) return std::nullopt;
        auto value = std::move(*outcome);
        outcome.reset();
        return value;
    }
    // What a waiter sees: the outcome the first time, "already taken" after that, nothing while running.
    std::optional<TaskOutcome<T>> poll() {
        std::lock_guard lock(mutex);
        if (outcome) {
            auto value = std::move(*outcome);
            outcome.reset();
            return value;
        }
        if (done) return std::unexpected(TaskFailure{RtError::Cancelled, "outcome already taken"});
        return std::nullopt;
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
    // Called once, after the outcome is stored (at once if it already is).
    void on_finished(std::function<void()> callback) {
        {
            std::lock_guard lock(mutex);
            if (!done) {
                listener = std::move(callback);
                return;
            }
        }
        callback();
    }

    std::mutex mutex;
    std::condition_variable finished_cv;
    WaitList waiters;
    bool done{false};
    std::optional<TaskOutcome<T>> outcome;
    std::function<void()> listener;
};

// Whether a task's io_context still takes work: its executor must not be used once the context is being
// destroyed, yet join handles and abort-on-drop holders may outlive it.
struct ContextLife {
    std::mutex mutex;
    bool alive{true};
};

struct TaskControl : std::enable_shared_from_this<TaskControl> {
    explicit TaskControl(asio::any_io_executor ex);
    void abort();

    TaskId id;
    asio::any_io_executor executor;
    std::shared_ptr<ContextLife> life;  // set when the task is recorded; none for a task that never ran
    asio::cancellation_signal signal;   // emitted only on the task's thread
    std::atomic<bool> abort_requested{false};
};

template <class T>
struct TaskState final : TaskControl, OutcomeCell<T> {
    explicit TaskState(asio::any_io_executor ex) : TaskControl(std::move(ex)) {}
};

void register_task(const std::shared_ptr<TaskControl>& task);
void unregister_task(const TaskControl& task);

// A parameter of the task's outer coroutine, so that it is destroyed with the frame even when the task
// never got to run: an unfinished task then reads as cancelled.
template <class T>
struct TaskGuard {
    std::shared_ptr<TaskState<T>> state;
    TaskGuard(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
    TaskGuard(TaskGuard&& other) noexcept : state(std::move(other.state)) {}
    TaskGuard(const TaskGuard&) = delete;
    ~TaskGuard() {
        if (!state) return;
        finish(std::unexpected(TaskFailure{RtError::Cancelled, "dropped before it finished"}));
    }
    void finish(TaskOutcome<T> outcome) {
        state->set(std::move(outcome));
        unregister_task(*state);
    }
};

std::string describe_current_exception();
bool is_abort_exception(const TaskControl& task);

template <class T>
asio::awaitable<void> run_task(TaskGuard<T> guard, asio::awaitable<T> body) {
    std::optional<TaskOutcome<T>> outcome;
    try {
        // A task never runs inside the call that spawned it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            outcome.emplace();
        } else {
            outcome.emplace(co_await std::move(body));
        }
    } catch (...) {
        RtError kind = is_abort_exception(*guard.state) ? RtError::Cancelled : RtError::Failed;
        outcome.emplace(std::unexpected(TaskFailure{kind, describe_current_exception()}));
    }
    guard.finish(std::move(*outcome));
}

}  // namespace detail

template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;

    explicit operator bool() const noexcept { return state_ != nullptr; }
    TaskId id() const noexcept { return state_ ? state_->id : 0; }
    void abort() const {
        if (state_) state_->abort();
    }
    bool is_finished() const { return state_ && state_->finished(); }
    // Forgets the task without aborting it.
    void detach() noexcept { state_.reset(); }

    // Waits for the outcome. The outcome is handed out once; a later join reads as cancelled.
    asio::awaitable<TaskOutcome<T>> join() {
        if (!state_) co_return std::unexpected(TaskFailure{RtError::Cancelled, "no task"});
        auto outcome = co_await next_from(*this);
        co_return outcome;
    }

    // For a thread outside every runtime: waits for the outcome until `deadline` (none: no limit) and takes
    // it; nothing when the deadline passed first.
    std::optional<TaskOutcome<T>> join_blocking(
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        if (!state_) return std::unexpected(TaskFailure{RtError::Cancelled, "no task"});
        if (!state_->wait_blocking(deadline)) return std::nullopt;
        return select_poll();
    }

    std::optional<TaskOutcome<T>> select_poll() { return state_->poll(); }
    WatchPoint select_watch() { return {&state_->mutex, &state_->waiters}; }

  private:
    template <class>
    friend class JoinSet;
    std::shared_ptr<detail::TaskState<T>> state_for_set() const { return state_; }

    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(executor);
    detail::register_task(state);
    asio::co_spawn(executor, detail::run_task<T>(detail::TaskGuard<T>(state), std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
    return JoinHandle<T>(std::move(state));
}

inline void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    spawn<void>(executor, std::move(body)).detach();
}

// Aborts its task when dropped (or re-assigned).
template <class T>
class AbortOnDrop {
  public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(JoinHandle<T> handle) : handle_(std::move(handle)) {}
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
        if (this != &other) {
            handle_.abort();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~AbortOnDrop() { handle_.abort(); }

    JoinHandle<T>& handle() noexcept { return handle_; }
    JoinHandle<T>* operator->() noexcept { return &handle_; }
    std::optional<TaskOutcome<T>> select_poll() { return handle_.select_poll(); }
    WatchPoint select_watch() { return handle_.select_watch(); }

  private:
    JoinHandle<T> handle_;
};

// Aborts every task recorded on `executor`'s io_context; returns how many were live.
std::size_t abort_all_tasks(const asio::any_io_executor& executor);
std::size_t live_tasks(const asio::any_io_executor& executor);

template <class T>
class JoinSet {
  public:
    struct Finished {
        TaskId id;
        TaskOutcome<T> outcome;
    };

    explicit JoinSet(asio::any_io_executor executor)
        : executor_(std::move(executor)), core_(std::make_shared<Core>()) {}
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    ~JoinSet() { abort_all(); }

    TaskId spawn(asio::awaitable<T> body) {
        auto handle = rt::spawn<T>(executor_, std::move(body));
        auto state = handle.state_for_set();
        TaskId id = handle.id();
        {
            std::lock_guard lock(core_->mutex);
            core_->running.emplace(id, state);
        }
        std::weak_ptr<Core> weak_core = core_;
        std::weak_ptr<detail::TaskState<T>> weak_state = state;
        state->on_finished([weak_core, weak_state, id] {
            auto core = weak_core.lock();
            auto task = weak_state.lock();
            if (!core || !task) return;
            auto outcome = task->take();
            std::lock_guard lock(core->mutex);
            core->running.erase(id);
            core->ready.push_back(Finished{
                id, outcome ? std::move(*outcome) : std::unexpected(TaskFailure{RtError::Cancelled, ""})});
            core->waiters.wake_all();
        });
        return id;
    }

    // Tasks not yet handed out by next_finished, running or finished.
    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->running.size() + core_->ready.size();
    }
    bool empty() const { return size() == 0; }

    // Aborts one task of the set; an id that is not running is ignored.
    void abort(TaskId id) {
        std::shared_ptr<detail::TaskState<T>> task;
        {
            std::lock_guard lock(core_->mutex);
            auto it = core_->running.find(id);
            if (it == core_->running.end()) return;
            task = it->second;
        }
        task->abort();
    }

    void abort_all() {
        std::vector<std::shared_ptr<detail::TaskState<T>>> tasks;
        {
            std::lock_guard lock(core_->mutex);
            for (auto& [id, task] : core_->running) tasks.push_back(task);
        }
        for (auto& task : tasks) task->abort();
    }

    // The next task to finish, or nothing at once when the set is empty.
    asio::awaitable<std::optional<Finished>> next_finished() {
        if (empty()) co_return std::nullopt;
        co_return co_await next_from(*this);
    }

    // Ready when a finished task waits to be handed out; an empty set is never ready.
    std::optional<Finished> select_poll() {
        std::lock_guard lock(core_->mutex);
        if (core_->ready.empty()) return std::nullopt;
        Finished next = std::move(core_->ready.front());
        core_->ready.pop_front();
        return next;
    }
    WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    struct Core {
        mutable std::mutex mutex;
        WaitList waiters;
        std::unordered_map<TaskId, std::shared_ptr<detail::TaskState<T>>> running;
        std::deque<Finished> ready;
    };

    asio::any_io_executor executor_;
    std::shared_ptr<Core> core_;
};

}  // namespace qm::rt
