#include "app/bridge/engine_stop.hpp"

#include <cstdio>
#include <thread>

#include "app/setup.hpp"
#include "rt/thread_channel.hpp"

namespace qm::app::bridge {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes the endpoint on the engine runtime and waits for the close on this thread's clock.
bool close_endpoint_within(const rt::RuntimeHandle& runtime,
                           std::shared_ptr<transport::TransportEndpoint> endpoint,
                           std::chrono::nanoseconds limit) {
    if (!runtime.accepts_work()) return false;
    auto done = rt::done_signal();
    // Spawned from here rather than from a function posted to the runtime: queued work that holds a handle
    // to its own runtime keeps that runtime alive for good when its shut-down gives up on a held thread.
    runtime.spawn_detached([](std::shared_ptr<transport::TransportEndpoint> e,
                              std::shared_ptr<rt::DoneNotifier> n) -> asio::awaitable<void> {
        co_await transport::close_endpoint(*e);
        n->signal();
    }(std::move(endpoint), std::make_shared<rt::DoneNotifier>(std::move(done.notifier))));
    return done.waiter.wait_for(limit);
}

// Releases the last references to the endpoint on its own runtime, whose thread its tasks belong to.
void release_on_runtime(const rt::RuntimeHandle& runtime,
                        std::shared_ptr<transport::TransportEndpoint> endpoint) {
    if (!endpoint) return;
    auto holder = std::make_shared<std::shared_ptr<transport::TransportEndpoint>>(std::move(endpoint));
    if (runtime && runtime.post([holder] { holder->reset(); })) return;
    holder->reset();
}

// Threads of the blocking pool busy with a job; the pool's release waits for them, so a busy pool is
// released on a thread of its own.
std::size_t busy_threads(const rt::BlockingPool& pool) {
    return pool.thread_count() - pool.idle_threads();
}

void release_pool(std::shared_ptr<rt::BlockingPool> pool) {
    if (!pool) return;
    if (busy_threads(*pool) == 0) return;  // released here, at once
    std::thread([keep = std::move(pool)]() mutable { keep.reset(); }).detach();
}

bool wait_for_forwarder(sys::NamedThread& forwarder, const StopLimits& limits) {
    const auto deadline = SteadyClock::now() + limits.forwarder;
    while (!forwarder.finished() && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(limits.forwarder_poll);
    if (!forwarder.finished()) return false;
    (void)forwarder.join();
    return true;
}

struct StopOutcome {
    bool engine_stopped{true};
    std::vector<std::string> later;  // forwarder, endpoint and media host problems, in that order
};

StopOutcome stop_parts(EngineStopParts parts, const StopLimits& limits) {
    StopOutcome outcome;
    std::optional<std::string> forwarder_problem, endpoint_problem, media_problem;
    const rt::RuntimeHandle runtime = parts.runtime ? parts.runtime->handle() : rt::RuntimeHandle();
    if (parts.endpoint) {
        if (!runtime || !close_endpoint_within(runtime, parts.endpoint, limits.endpoint)) {
            endpoint_problem = kEndpointDidNotClose;
        }
        release_on_runtime(runtime, std::move(parts.endpoint));
    }
    if (parts.runtime) {
        const auto began = SteadyClock::now();
        const bool shut = parts.runtime->shutdown(limits.runtime);
        const bool in_time = SteadyClock::now() - began < limits.runtime;
        const bool threads_left = parts.blocking && busy_threads(*parts.blocking) > 0;
        outcome.engine_stopped = shut && in_time && !threads_left;
        parts.runtime.reset();
    }
    release_pool(std::move(parts.blocking));
    if (parts.forwarder && parts.forwarder->joinable()) {
        if (!wait_for_forwarder(*parts.forwarder, limits)) {
            forwarder_problem = kForwarderDidNotStop;
            parts.forwarder->detach();
        }
    }
    if (parts.media_host) {
        MediaHost host = std::move(*parts.media_host);
        parts.media_host.reset();
        if (auto stopped = stop_media_host(std::move(host)); !stopped) media_problem = stopped.error().text();
    }
    for (auto* problem : {&forwarder_problem, &endpoint_problem, &media_problem}) {
        if (*problem) outcome.later.push_back(std::move(**problem));
    }
    return outcome;
}

}  // namespace

std::vector<std::string> stop_engine(std::optional<EngineHandle> handle, std::optional<EngineStopParts> parts,
                                     InviteClipboard* clipboard, const StopLimits& limits) {
    if (clipboard) clipboard->clear_copied_invite(false, 0, 1);
    bool engine_ended = true;
    if (handle) {
        handle->node.commands = {};        // the last sender: the engine task ends
        handle->node.current_invite = {};  // the ticket channel's receiving end
        if (handle->done) engine_ended = handle->done->wait_for(limits.engine_task);
        handle->node.events = {};  // the forwarder's receive ends once the engine's senders are gone too
    }
    StopOutcome outcome;
    if (parts) outcome = stop_parts(std::move(*parts), limits);
    std::vector<std::string> problems;
    if (handle && !(engine_ended && outcome.engine_stopped)) problems.emplace_back(kEngineTooSlow);
    for (auto& problem : outcome.later) problems.push_back(std::move(problem));
    return problems;
}

std::vector<std::string> shutdown_engine(EngineStopParts parts, const StopLimits& limits) {
    return stop_parts(std::move(parts), limits).later;
}

void run_shutdown(ExitState& exit_state, std::optional<sys::NamedThread> engine_start, int code,
                  const std::function<void(int)>& send_exit_request, const StopLimits& limits) {
    std::vector<std::string> problems;
    try {
        if (engine_start && engine_start->joinable()) (void)engine_start->join();
        std::shared_ptr<AppHandle> app;
        {
            std::lock_guard lock(exit_state.engine_start_mutex);
            app = exit_state.app;
        }
        std::shared_ptr<AppState> state = app ? app->app_state() : nullptr;
        std::optional<EngineHandle> handle;
        if (state) handle = take_engine_handle(state->engine);
        std::optional<EngineStopParts> parts;
        {
            std::lock_guard lock(exit_state.engine_slot_mutex);
            parts.swap(exit_state.engine_slot);
        }
        auto clipboard = app ? app->clipboard() : nullptr;
        problems = stop_engine(std::move(handle), std::move(parts), clipboard.get(), limits);
    } catch (...) {
        problems = {"shutdown panicked"};
    }
    for (const auto& problem : problems) std::fprintf(stderr, "Quillmere shutdown: %s\n", problem.c_str());
    send_exit_request(code);
}

}  // namespace qm::app::bridge
