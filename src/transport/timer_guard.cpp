/*
 * Keeps one thread's timer slack lowered while there is at least one holder and puts it back on
 * the last release. Takes and releases meet in one static TimerState, whose mutex is held through
 * the whole step, and reach the kernel through a TimerPlatform that a ScopedTimerPlatform can
 * swap. Because slack belongs to a thread, the state remembers which thread was changed, and the
 * restore picks its route by that id.
 */
#include "transport/timer_guard.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "transport/log.hpp"

namespace qm::transport {
namespace {

pid_t current_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

class LinuxTimerPlatform final : public TimerPlatform {
  public:
    bool raise_resolution() noexcept override { return true; }
    bool lower_resolution() noexcept override { return true; }

    std::optional<SavedTimerSlack> read_slack() noexcept override {
        const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        // A failed read becomes an empty value, which restore later turns into a write of 0.
        if (slack < 0) {
            return std::nullopt;
        }
        // PR_GET_TIMERSLACK returns an int; a slack too large for it cannot be read exactly this way.
        return SavedTimerSlack{static_cast<std::uint64_t>(slack)};
    }

    bool opt_out() noexcept override { return ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0; }

    bool restore(pid_t tid, const std::optional<SavedTimerSlack>& saved) noexcept override {
        // 0 asks the kernel for the thread's default slack.
        const std::uint64_t value = saved ? saved->slack_ns : 0;
        // prctl changes only the calling thread, so this route serves a release on the changed
        // thread itself; for any other thread the value goes through its /proc file.
        if (tid == current_tid()) {
            return ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(value), 0, 0, 0) == 0;
        }
        // The slack file exists only at the top of a thread's /proc entry; the task folder check makes sure
        // the id is still a thread of this process.
        if (::access(fmt::format("/proc/self/task/{}", tid).c_str(), F_OK) != 0) {
            return false;
        }
        const std::string path = fmt::format("/proc/{}/timerslack_ns", tid);
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            return false;
        }
        const bool written = std::fprintf(file, "%llu", static_cast<unsigned long long>(value)) > 0;
        // fprintf may only fill the stream's buffer, so a write the kernel refuses can first show
        // when fclose flushes it; both results count. The close runs even after a failed print, so
        // the handle is not leaked.
        const bool closed = std::fclose(file) == 0;
        return written && closed;
    }
};

struct TimerState {
    // Not recursive, and held during platform calls: a platform that calls back into the guard
    // would deadlock.
    std::mutex mutex;
    std::uint32_t holders{0};
    std::optional<SavedTimerSlack> saved;
    bool opted_out{false};
    pid_t first_thread{0};  // whose slack the first holder changed
    TimerPlatform* platform{nullptr};
};

TimerState& state() noexcept {
    static TimerState instance;
    return instance;
}

TimerPlatform& platform_locked(TimerState& s) noexcept {
    return s.platform != nullptr ? *s.platform : linux_timer_platform();
}

void warn(std::string_view text) noexcept {
    try {
        // If creating the logger throws, the static stays uninitialized and the next warning tries
        // again.
        static const auto logger = transport_logger(std::string(kTimerLogTarget));
        logger->warn(text);
    } catch (...) {
        // Logging must never turn a release into a failure.
    }
}

}  // namespace

TimerPlatform& linux_timer_platform() noexcept {
    static LinuxTimerPlatform instance;
    return instance;
}

ScopedTimerPlatform::ScopedTimerPlatform(TimerPlatform& platform) noexcept {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Scopes nest, so they must end in reverse order for each to put back the right platform.
    previous_ = s.platform;
    s.platform = &platform;
}

ScopedTimerPlatform::~ScopedTimerPlatform() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.platform = previous_;
}

bool timer_resolution_guard() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    TimerPlatform& platform = platform_locked(s);
    // Returns before any state changes, so a failed take must not be paired with a release.
    if (!platform.raise_resolution()) {
        return false;
    }
    if (s.holders == 0) {
        // The read has to come before opt_out. A thread at 50000 ns is saved as 50000; read
        // afterwards it would be saved as 1 and the old value lost.
        s.saved = platform.read_slack();
        s.first_thread = current_tid();
        s.opted_out = platform.opt_out();
        if (!s.opted_out) {
            warn(kOptOutFailedText);
        }
    }
    // Wrapping to 0 would make the next take act as the first holder and save the already lowered
    // slack.
    if (s.holders != std::numeric_limits<std::uint32_t>::max()) {
        ++s.holders;
    }
    return true;
}

void drop_timer_resolution_guard() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    TimerPlatform& platform = platform_locked(s);
    if (!platform.lower_resolution()) {
        warn(kLowerResolutionFailedText);
    }
    if (s.holders > 0) {
        --s.holders;
    }
    if (s.holders > 0) {
        return;
    }
    // On a release with no holder, first_thread is 0 and saved is empty, so the calling thread
    // gets the default slack.
    const pid_t target = s.first_thread != 0 ? s.first_thread : current_tid();
    if (!platform.restore(target, s.saved)) {
        warn(kRestoreFailedText);
    }
    s.saved.reset();
    s.opted_out = false;
    s.first_thread = 0;
}

std::uint32_t timer_resolution_holders() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.holders;
}

std::optional<TimerResolutionGuard> TimerResolutionGuard::acquire() noexcept {
    if (!timer_resolution_guard()) {
        return std::nullopt;
    }
    return TimerResolutionGuard();
}

TimerResolutionGuard& TimerResolutionGuard::operator=(TimerResolutionGuard&& other) noexcept {
    if (this != &other) {
        // Gives up this object's own hold first; overwriting held_ would leave that hold counted
        // for good.
        release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void TimerResolutionGuard::release() noexcept {
    if (held_) {
        // Cleared so that a second release, or the destructor, cannot take away another holder's
        // count.
        held_ = false;
        drop_timer_resolution_guard();
    }
}

}  // namespace qm::transport
