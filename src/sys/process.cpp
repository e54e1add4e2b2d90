/*
 * Starts a child process, waits for either an outside event or the child's exit, and ends the
 * child when asked. spawn_process fills a ChildProcess with the pid and a pidfd; the waits poll
 * the pidfd, while waitpid on the pid collects the status. Once the reaped flag is set, reaping
 * and killing return at once, because the kernel may by then have given the pid to another
 * process.
 */
#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace qm::sys {

namespace {

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void pause_for(const WaitTiming& timing, Duration step) {
    if (timing.pause) {
        timing.pause(step);
    } else {
        std::this_thread::sleep_for(step);
    }
}

}  // namespace

std::expected<ChildProcess, int> spawn_process(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(e);
    if (int e = posix_spawnattr_init(&attributes); e != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(e);
    }
    // Nothing but the three standard streams reaches the new executable.
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Group 0 means a new group whose id is the child's own pid. The attribute counts only with
    // this flag set, and it keeps signals sent to the parent's group away from the child.
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    // The pointers borrow the caller's strings, which outlive the spawn call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(error);
    ChildProcess child;
    child.pid = pid;
    child.pidfd.reset(pidfd_open(pid));
    if (!child.pidfd) {
        // Saved first, since kill and waitpid can overwrite errno. The caller gets no handle to
        // this child, so it must be ended and reaped here.
        const int code = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(code);
    }
    return child;
}

std::expected<FirstReady, int> wait_first(int event_fd, const ChildProcess& child, Duration limit,
                                          const WaitTiming& timing) {
    const auto start = timing.read_now();
    for (;;) {
        pollfd fds[2] = {{.fd = event_fd, .events = POLLIN, .revents = 0},
                         {.fd = child.pidfd.get(), .events = POLLIN, .revents = 0}};
        // The limit is tested before polling, so a zero limit gives TimedOut without a look at
        // either descriptor.
        const auto elapsed = timing.read_now() - start;
        if (elapsed >= limit) return FirstReady::TimedOut;
        int wait_ms = 0;
        if (!timing.pause) {
            // Rounded up: with 400 µs left, truncation would give 0 and the loop would spin until
            // the limit.
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - elapsed).count());
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (fds[0].revents & POLLIN) return FirstReady::Event;
        if (fds[1].revents & (POLLIN | POLLHUP)) return FirstReady::ChildExited;
        if (timing.pause) pause_for(timing, std::chrono::milliseconds(10));
    }
}

void reap_if_ended(ChildProcess& child) {
    // A pid of -1 or 0 would make waitpid collect some other child.
    if (child.reaped || child.pid <= 0) return;
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
        child.reaped = true;
        child.wait_status = status;
    }
}

void kill_and_reap(ChildProcess& child, Duration limit, const WaitTiming& timing) {
    if (child.reaped || child.pid <= 0) return;
    pidfd_send_signal(child.pidfd.get(), SIGKILL);  // a child already gone is fine
    pollfd exited{.fd = child.pidfd.get(), .events = POLLIN, .revents = 0};
    const auto start = timing.read_now();
    // Polls in 10 ms slices: with a limit of 25 ms and a child that stays alive, the loop ends
    // after the third slice, at about 30 ms.
    while (::poll(&exited, 1, 10) == 0 && timing.read_now() - start < limit) {
        if (timing.pause) timing.pause(std::chrono::milliseconds(10));
    }
    // Does not block, so a child that outlasts the limit keeps reaped false and a later call can
    // still collect it.
    reap_if_ended(child);
}

}  // namespace qm::sys
