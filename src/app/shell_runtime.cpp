/*
 * Builds the serial lane from a bounded channel and one detached coroutine on the runtime.
 * `queue_serial` puts jobs in at the sender, and `serial_lane` takes them out and awaits each in
 * turn. Shutdown goes through the runtime, which the destructor also asks to stop before the
 * members go.
 */
#include "app/shell_runtime.hpp"

#include <utility>

#include "sys/log.hpp"

namespace qm::app {

namespace {

const sys::Log& lane_log() {
    static const sys::Log log("quillmere_app::shell_rt");
    return log;
}

// Runs each job as a task of its own and waits for it before taking the next, so a job's failure is its own.
asio::awaitable<void> serial_lane(rt::Receiver<SerialJob> jobs) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto job = co_await jobs.recv()) {
        // Calling the job makes its coroutine, and the join suspends the lane until that ends.
        // `job` stays in the loop's scope meanwhile, so it must not be moved into the call.
        auto outcome = co_await rt::spawn<void>(executor, (*job)()).join();
        // An outcome other than Failed, such as an abort, passes without a log line.
        if (!outcome && outcome.error().error == rt::RtError::Failed) {
            lane_log().warn("serial job failed", sys::field("error", outcome.error().what));
        }
    }
}

}  // namespace

ShellRuntime::ShellRuntime(std::unique_ptr<rt::Runtime> runtime, MainLoopPost post_to_main,
                           rt::Sender<SerialJob> lane)
    : runtime_(std::move(runtime)), post_to_main_(std::move(post_to_main)), lane_(std::move(lane)) {}

ShellRuntime::~ShellRuntime() {
    (void)shutdown();
}

std::expected<std::shared_ptr<ShellRuntime>, rt::RtError> ShellRuntime::start(
    MainLoopPost post_to_main, std::shared_ptr<rt::Clock> clock) {
    auto runtime = rt::Runtime::start("shell-rt", std::move(clock));
    if (!runtime) return std::unexpected(runtime.error());
    auto [sender, receiver] = rt::channel<SerialJob>(kSerialLaneCapacity);
    (*runtime)->handle().spawn_detached(serial_lane(std::move(receiver)));
    return std::shared_ptr<ShellRuntime>(
        new ShellRuntime(std::move(*runtime), std::move(post_to_main), std::move(sender)));
}

std::expected<void, rt::RtError> ShellRuntime::queue_serial(SerialJob job) {
    // Asked first, so that no job is left in the channel of a runtime that has stopped taking
    // work.
    if (!runtime_->handle().accepts_work()) return std::unexpected(rt::RtError::ShutDown);
    auto sent = lane_.try_send(std::move(job));
    if (sent) return {};
    return std::unexpected(sent.error().error == rt::RtError::Full ? rt::RtError::Full
                                                                   : rt::RtError::ShutDown);
}

bool ShellRuntime::shutdown(rt::Duration limit) {
    return runtime_->shutdown(limit);
}

}  // namespace qm::app
