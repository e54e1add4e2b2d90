#pragma once
// The shell's asynchronous runtime, "shell-rt": the page's calls, the application commands and the update
// tasks run on it.
//
// Guarantees:
// - One runtime thread named "shell-rt"; its timers read the clock given at start.
// - The serial lane: jobs queued from any thread run one at a time, each to its end (its suspensions
//   included), in the order they were queued. A job that fails or is aborted does not stop the lane. The
//   start-up call and the engine commands run there, so that the page sees them answered in its own order.
//   The job object itself is kept until its run ends, so a coroutine lambda's captures stay valid.
// - `on_main_loop` runs a function on the window toolkit's main loop and resumes the awaiting task with its
//   value; the runtime thread never waits for the main loop meanwhile, so other tasks go on. Code on the
//   main loop never waits for shell-rt.
// - `shutdown` aborts every task and the lane; queued jobs that never started are dropped.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/error.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace qm::app {

// Hands work to the main loop; false when the loop no longer takes any. Any thread. Work the loop drops
// without running it is destroyed, never run elsewhere.
using MainLoopPost = std::function<bool(std::move_only_function<void()> work)>;

using SerialJob = std::move_only_function<asio::awaitable<void>()>;

class ShellRuntime {
  public:
    static constexpr std::size_t kSerialLaneCapacity = 256;

    // Errors: ThreadStart.
    static std::expected<std::shared_ptr<ShellRuntime>, rt::RtError> start(
        MainLoopPost post_to_main, std::shared_ptr<rt::Clock> clock = nullptr);
    ~ShellRuntime();
    ShellRuntime(const ShellRuntime&) = delete;
    ShellRuntime& operator=(const ShellRuntime&) = delete;

    rt::RuntimeHandle handle() const { return runtime_->handle(); }

    // Queues a job on the serial lane. Any thread. Errors: Full (kSerialLaneCapacity jobs waiting), ShutDown.
    std::expected<void, rt::RtError> queue_serial(SerialJob job);

    // Awaited on shell-rt; `T` is not void. Errors: Closed (the main loop takes no work, or dropped it
    // unrun).
    template <class T>
    asio::awaitable<std::expected<T, rt::RtError>> on_main_loop(std::move_only_function<T()> work) const;

    // True when every task ended within `limit` (rt::Runtime::shutdown).
    bool shutdown(rt::Duration limit = rt::Runtime::kDefaultShutdownLimit);

  private:
    ShellRuntime(std::unique_ptr<rt::Runtime> runtime, MainLoopPost post_to_main, rt::Sender<SerialJob> lane);
    std::unique_ptr<rt::Runtime> runtime_;
    MainLoopPost post_to_main_;
    rt::Sender<SerialJob> lane_;
};

// ---- implementation

template <class T>
asio::awaitable<std::expected<T, rt::RtError>> ShellRuntime::on_main_loop(
    std::move_only_function<T()> work) const {
    auto [sender, receiver] = rt::oneshot<T>();
    const bool posted =
        post_to_main_ && post_to_main_([work = std::move(work), sender = std::move(sender)]() mutable {
            (void)sender.send(work());
        });
    if (!posted) co_return std::unexpected(rt::RtError::Closed);
    co_return co_await receiver.recv();
}

}  // namespace qm::app
