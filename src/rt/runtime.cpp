#include "rt/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <condition_variable>
#include <optional>

#include "sys/thread.hpp"

namespace qm::rt {

namespace detail {

struct RuntimeCore {
    explicit RuntimeCore(std::string thread_name, std::shared_ptr<Clock> c)
        : name(std::move(thread_name)), clock(std::move(c)), work(asio::make_work_guard(context)) {}

    std::string name;
    std::shared_ptr<Clock> clock;
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::atomic<bool> accepting{true};
    std::atomic<pthread_t> thread_id{};
    std::atomic<bool> thread_known{false};

    // Shut-down bookkeeping: the runtime thread reports when no task is left.
    std::mutex mutex;
    std::condition_variable changed;
    bool drained{false};
    bool thread_done{false};
    std::optional<bool> shutdown_result;
};

bool runtime_accepts_work(const RuntimeCore& core) noexcept {
    return core.accepting.load();
}

bool runtime_is_current(const RuntimeCore& core) noexcept {
    return core.thread_known.load(std::memory_order_acquire) &&
           pthread_equal(core.thread_id.load(), pthread_self());
}

asio::any_io_executor runtime_executor(const RuntimeCore& core) {
    return const_cast<RuntimeCore&>(core).context.get_executor();
}

bool real_time_limits(const RuntimeCore& core) noexcept {
    return dynamic_cast<const RealClock*>(core.clock.get()) != nullptr;
}

// Runs the context until it is stopped. After the last piece of work the thread keeps looking for more for a
// short while before it blocks: a wake-up from another thread then costs a queue hand-over instead of a
// kernel round trip to wake a sleeping thread, which matters for media and network hand-offs that come in
// quick succession. An idle runtime blocks after the window and costs nothing.
void run_spinning(asio::io_context& context) {
    constexpr auto kSpinWindow = std::chrono::microseconds(50);
    // Between two looks the thread pauses briefly, so that its looking does not crowd out the threads that
    // post work to it (they take the same queue lock). A wake-up of a waiting task (counted by the kit)
    // ends the pause at once; other work and I/O wait at most one pause.
    constexpr int kPausesBetweenLooks = 32;
    auto last_work = std::chrono::steady_clock::now();
    while (!context.stopped()) {
        if (context.poll() > 0) {
            last_work = std::chrono::steady_clock::now();
            continue;
        }
        if (context.stopped()) break;
        if (std::chrono::steady_clock::now() - last_work < kSpinWindow) {
            auto seen = wake_epoch.load(std::memory_order_acquire);
            for (int i = 0; i < kPausesBetweenLooks; ++i) {
                if (wake_epoch.load(std::memory_order_relaxed) != seen) break;
                __builtin_ia32_pause();
            }
            continue;
        }
        context.run_one();
        last_work = std::chrono::steady_clock::now();
    }
}

namespace {

// Runs on the runtime thread after every task was aborted: reports once none is left. The runtime's own
// handlers hold its core weakly: a shut-down that gives up leaves them queued on the stopped context, which
// the core owns, and a strong hold there would keep the core, its context and all queued work alive for
// good. While they run, the runtime thread holds the core.
void watch_drain(const std::weak_ptr<RuntimeCore>& weak) {
    auto core = weak.lock();
    if (!core) return;
    if (live_tasks(core->context.get_executor()) == 0) {
        std::lock_guard lock(core->mutex);
        core->drained = true;
        core->changed.notify_all();
        return;
    }
    // Aborted tasks unwind through posted handlers; look again after those that are queued now, aborting
    // any task that was spawned since (a task's clean-up may start one).
    abort_all_tasks(core->context.get_executor());
    asio::post(core->context, [weak] { watch_drain(weak); });
}

}  // namespace

}  // namespace detail

std::shared_ptr<Clock> RuntimeHandle::clock() const {
    return core_->clock;
}

const std::string& RuntimeHandle::name() const {
    return core_->name;
}

std::expected<std::unique_ptr<Runtime>, RtError> Runtime::start(std::string thread_name,
                                                                std::shared_ptr<Clock> clock) {
    if (!clock) clock = real_clock();
    auto core = std::make_shared<detail::RuntimeCore>(thread_name, clock);
    install_clock(core->context, clock);
    auto thread = sys::NamedThread::start(std::move(thread_name), [core] {
        core->thread_id.store(pthread_self());
        core->thread_known.store(true, std::memory_order_release);
        for (;;) {
            try {
                detail::run_spinning(core->context);
                break;
            } catch (...) {
                // Tasks catch their own exceptions; a plain posted function that throws must not end the
                // thread that every task shares.
            }
        }
        std::lock_guard lock(core->mutex);
        core->thread_done = true;
        core->changed.notify_all();
    });
    if (!thread) return std::unexpected(RtError::ThreadStart);
    auto runtime = std::unique_ptr<Runtime>(new Runtime(std::move(core)));
    runtime->thread_ = std::move(*thread);
    return runtime;
}

Runtime::~Runtime() {
    shutdown(kDefaultShutdownLimit);
}

bool Runtime::shutdown(Duration limit) {
    auto& core = *core_;
    {
        std::lock_guard lock(core.mutex);
        if (core.shutdown_result) return *core.shutdown_result;
    }
    bool first = core.accepting.exchange(false);
    if (first) {
        std::weak_ptr<detail::RuntimeCore> weak = core_;
        asio::post(core.context, [weak] {
            if (auto shared = weak.lock()) abort_all_tasks(shared->context.get_executor());
            detail::watch_drain(weak);
        });
    }
    if (handle().is_current()) return false;

    auto deadline = saturating_add(std::chrono::steady_clock::now(), limit);
    std::unique_lock lock(core.mutex);
    bool drained = core.changed.wait_until(lock, deadline, [&] { return core.drained || core.thread_done; });
    core.work.reset();
    core.context.stop();
    bool joined = core.changed.wait_until(lock, saturating_add(deadline, std::chrono::milliseconds(50)),
                                          [&] { return core.thread_done; });
    core.shutdown_result = drained && joined;
    lock.unlock();
    if (joined) {
        (void)thread_.join();
    } else {
        thread_.detach();  // a task blocks the thread; it ends on its own once that task returns
    }
    return drained && joined;
}

}  // namespace qm::rt
