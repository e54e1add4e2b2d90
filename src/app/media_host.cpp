/*
 * Runs a thread that holds the media platform between a start and a stop, with a process-wide mark
 * allowing one host at a time. The starter and the thread share a block of flags under one mutex
 * and condition variable: the thread reports ready or failed, sleeps until the stop signal if
 * ready, and marks itself done. Stopping closes the registry first, then stops the holders, then
 * the thread, and last looks for surviving media threads.
 */
#include "app/media_host.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "sys/thread.hpp"

namespace qm::app {

namespace {

std::atomic<bool> host_exists{false};

using SteadyTime = std::chrono::steady_clock::time_point;

std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// Owned jointly by the host and the thread's closure, so a detached thread can still use it after
// the host is gone. The mutex guards the flags and the error text; one condition variable serves
// ready, stop and done, so each wait needs its own predicate.
struct MediaHost::Thread {
    std::mutex mutex;
    std::condition_variable changed;
    enum class Ready : std::uint8_t { Waiting, Ready, Failed } ready{Ready::Waiting};
    std::string ready_error;
    bool stop_signal{false};
    bool done{false};  // the thread has ended
    sys::NamedThread handle;

    void signal_stop() {
        {
            std::lock_guard lock(mutex);
            stop_signal = true;
        }
        changed.notify_all();
    }
};

std::string MediaHostError::text() const {
    switch (kind) {
        case Kind::StartFailed:
            return "media could not start: " + detail;
        case Kind::DidNotStop:
            return "media threads did not stop in time";
        case Kind::AlreadyRunning:
            return "a media host is already running";
    }
    return "media host error";
}

// The moved-from host gives up the mark, so its destructor does not clear it while the new one
// lives.
MediaHost::MediaHost(MediaHost&& other) noexcept
    : registry_(std::move(other.registry_)),
      thread_(std::move(other.thread_)),
      stop_limit_(other.stop_limit_),
      owns_mark_(std::exchange(other.owns_mark_, false)) {}

MediaHost::~MediaHost() {
    release();
}

// Can run twice, as after a stop and again in the destructor: by then the pointers are null and
// the mark is given up.
void MediaHost::release() {
    if (registry_) (void)registry_->close_and_take();  // dropped, not stopped
    if (thread_) {
        thread_->signal_stop();
        if (thread_->handle.joinable()) thread_->handle.detach();
        thread_.reset();
    }
    registry_.reset();
    if (std::exchange(owns_mark_, false)) host_exists.store(false);
}

namespace {

void media_thread_main(const std::shared_ptr<MediaHost::Thread>& parts, const MediaHostOptions& options) {
    std::optional<std::string> failure;
    // Runs without the lock, so a slow platform start cannot keep the starter from waking at its
    // ready limit.
    if (options.platform_start) failure = options.platform_start();
    {
        std::unique_lock lock(parts->mutex);
        parts->ready = failure ? MediaHost::Thread::Ready::Failed : MediaHost::Thread::Ready::Ready;
        if (failure) parts->ready_error = *failure;
    }
    parts->changed.notify_all();
    if (!failure) {
        std::unique_lock lock(parts->mutex);
        parts->changed.wait(lock, [&] { return parts->stop_signal; });
        lock.unlock();
        if (options.platform_stop) options.platform_stop();
    }
}

// Signals the thread and waits for its end until the deadline: true when it ended in time without a panic.
bool stop_host_thread(MediaHost::Thread& parts, SteadyTime deadline) {
    parts.signal_stop();
    std::unique_lock lock(parts.mutex);
    if (!parts.changed.wait_until(lock, deadline, [&] { return parts.done; })) {
        lock.unlock();
        parts.handle.detach();
        return false;
    }
    lock.unlock();
    return parts.handle.join().has_value();
}

}  // namespace

std::expected<MediaHost, MediaHostError> start_media_host(MediaHostOptions options) {
    if (host_exists.exchange(true))
        return std::unexpected(MediaHostError{MediaHostError::Kind::AlreadyRunning, {}});
    MediaHost host;
    host.owns_mark_ = true;  // from here every failure clears the mark through the release
    host.registry_ = std::make_shared<node::MediaHost>(options.ui_thread);
    host.stop_limit_ = options.stop_limit;
    auto parts = std::make_shared<MediaHost::Thread>();
    const auto started_at = std::chrono::steady_clock::now();
    auto thread = sys::NamedThread::start("media-host", [parts, options] {
        // Its destructor marks the thread done after media_thread_main has ended, whether the
        // platform started or failed.
        struct MarkDone {
            MediaHost::Thread& parts;
            ~MarkDone() {
                {
                    std::lock_guard lock(parts.mutex);
                    parts.done = true;
                }
                parts.changed.notify_all();
            }
        } mark_done{*parts};
        media_thread_main(parts, options);
    });
    if (!thread) {
        return std::unexpected(
            MediaHostError{MediaHostError::Kind::StartFailed,
                           std::string("spawn media-host: ") + sys::error_text(thread.error())});
    }
    parts->handle = std::move(*thread);
    std::unique_lock lock(parts->mutex);
    const bool answered = parts->changed.wait_until(lock, started_at + options.ready_limit, [&] {
        return parts->ready != MediaHost::Thread::Ready::Waiting;
    });
    if (!answered) {
        // signal_stop takes this mutex, so it must be released first. The host does not hold the
        // parts yet, so its release would not signal the thread; a platform start that succeeds
        // late finds the signal set and goes straight to platform_stop.
        lock.unlock();
        parts->handle.detach();
        parts->signal_stop();
        return std::unexpected(
            MediaHostError{MediaHostError::Kind::StartFailed, "media-host did not start in time"});
    }
    if (parts->ready == MediaHost::Thread::Ready::Failed) {
        std::string error = parts->ready_error;
        lock.unlock();
        (void)stop_host_thread(*parts, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        return std::unexpected(MediaHostError{MediaHostError::Kind::StartFailed, std::move(error)});
    }
    lock.unlock();
    host.thread_ = std::move(parts);
    return host;
}

std::optional<std::vector<std::string>> media_thread_census() {
    // The kernel's list is the snapshot; the names come from the registry, which keeps full names.
    DIR* tasks = ::opendir("/proc/self/task");
    // None means the list is unreadable, which callers must keep apart from an empty list, meaning
    // no media thread is left.
    if (tasks == nullptr) return std::nullopt;
    ::closedir(tasks);
    std::vector<std::string> media;
    for (auto& name : sys::live_thread_names()) {
        if (name.starts_with("media-")) media.push_back(std::move(name));
    }
    return media;
}

std::expected<void, MediaHostError> stop_media_host(MediaHost host) {
    using namespace std::chrono;
    // One deadline for the whole stop: with a limit of 1000 ms, calls that take 700 ms leave the
    // closers 300 ms.
    const auto deadline = steady_clock::now() + host.stop_limit_;
    auto registry = host.registry_;
    auto entries = registry->close_and_take();
    // Sleeps 10 ms, or less near the deadline: 3 ms left gives 3 ms, and a passed deadline gives
    // zero.
    auto wait_step = [&] {
        const auto left = deadline - steady_clock::now();
        std::this_thread::sleep_for(
            std::clamp<steady_clock::duration>(left, steady_clock::duration::zero(), milliseconds(10)));
    };
    while (registry->calls_in_progress() != 0 && steady_clock::now() < deadline) wait_step();
    bool all_well = registry->calls_in_progress() == 0;

    struct Reports {
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t count{0};
        bool all_stopped{true};
    };
    // Shared because the closers are detached and may report after this function has returned.
    auto reports = std::make_shared<Reports>();
    std::size_t started = 0;
    for (auto& entry : entries) {
        auto closer = sys::NamedThread::start("media-host-close", [entry, reports] {
            const bool stopped = node::stop_media_holder_entry(entry);
            {
                std::lock_guard lock(reports->mutex);
                ++reports->count;
                reports->all_stopped = reports->all_stopped && stopped;
            }
            reports->arrived.notify_all();
        });
        // Not counted in `started`, or the wait below would expect a report that cannot come: with
        // 5 entries and 1 failed spawn it waits for 4.
        if (!closer) {
            all_well = false;
            continue;
        }
        closer->detach();
        ++started;
    }
    entries.clear();
    {
        std::unique_lock lock(reports->mutex);
        if (!reports->arrived.wait_until(lock, deadline, [&] { return reports->count == started; }))
            all_well = false;
        all_well = all_well && reports->all_stopped;
    }
    if (host.thread_) {
        // Taken out of the host so the release below does not signal or detach the thread again.
        // This follows the closers, so platform_stop runs once they have reported or the deadline
        // has passed.
        auto parts = std::exchange(host.thread_, nullptr);
        if (!stop_host_thread(*parts, std::max(deadline, steady_clock::now() + milliseconds(50))))
            all_well = false;
    }
    auto census = media_thread_census();
    // A closer reports before its own thread ends, so its name may linger briefly in the census.
    while (census && !census->empty() && steady_clock::now() < deadline) {
        wait_step();
        census = media_thread_census();
    }
    registry.reset();
    // Clears the mark whatever the result, so a new host can start even after DidNotStop.
    host.release();
    if (!census) {
        std::fputs("Quillmere media: thread census unavailable at exit\n", stderr);
        return std::unexpected(MediaHostError{MediaHostError::Kind::DidNotStop, {}});
    }
    if (!census->empty()) {
        std::fprintf(stderr, "Quillmere media: threads still running at exit: %s\n",
                     join_names(*census).c_str());
        return std::unexpected(MediaHostError{MediaHostError::Kind::DidNotStop, {}});
    }
    // Reached with no media thread left, for example when a holder reported that it had not
    // stopped.
    if (!all_well) return std::unexpected(MediaHostError{MediaHostError::Kind::DidNotStop, {}});
    return {};
}

}  // namespace qm::app
