/*
 * Runs a program as a child process and captures what it prints through two pipes. The start forks
 * and hands the read ends to the object; from then on both waiting calls drive one private reader,
 * which sorts standard output into lines and keeps standard error as one text. No thread reads in
 * the background, so output is collected only during a wait. The recorded exit status also marks
 * the child as reaped, which tells the destructor whether there is still something to kill.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "support/test_dirs.hpp"

namespace qm::app::testing {

// None means a pipe or the fork failed. A program that cannot be executed still yields an object,
// whose exit status is then 127. There is no PATH search, so the first argument must be a usable
// path.
std::optional<AppProcess> AppProcess::start(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    // Close-on-exec drops the original pipe ends in the new program; the copies dup2 puts on 1 and
    // 2 lack the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A program with a web view gets the suppressions for WebKit's shared pointers under UBSan (see the file),
    // unless the test chose its own options.
    std::vector<std::string> full = environment;
    bool ubsan_given = false;
    for (const auto& e : environment) ubsan_given = ubsan_given || e.starts_with("UBSAN_OPTIONS=");
    if (!ubsan_given)
        full.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" +
                       qm::testing::source_dir() + "/scripts/ubsan-webkit.supp");
    // These pointers borrow from the strings in `full`, which must not change until the exec.
    std::vector<char*> env;
    for (const auto& e : full) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::setpgid(0, 0);  // its own group, so that ending it ends its helpers
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    AppProcess process;
    process.pid_ = pid;
    process.out_ = out[0];
    process.err_ = err[0];
    return process;
}

// The source is left with -1 in all three handles, so its destructor neither kills the child nor
// closes the pipes.
AppProcess::AppProcess(AppProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      partial_(std::move(other.partial_)),
      lines_(std::move(other.lines_)),
      error_(std::move(other.error_)),
      status_(other.status_) {}

AppProcess::~AppProcess() {
    // Once a status is recorded the child has been reaped and its number may belong to another
    // process. The second kill covers a child that has not yet made its own group.
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

void AppProcess::pump(int timeout_ms) {
    // poll skips a negative descriptor, so a closed stream needs no special case.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    char buffer[4096];
    // Any event counts, not just POLLIN: a hang-up must reach the read that returns 0 and closes
    // the stream.
    if (fds[0].revents != 0) {
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) {
            partial_.append(buffer, static_cast<std::size_t>(n));
            // After "ab\ncd", "ab" becomes a line and "cd" waits for its newline; an unterminated
            // last line never reaches `lines_`.
            for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
        } else {
            ::close(out_);
            out_ = -1;
        }
    }
    if (fds[1].revents != 0) {
        const ssize_t n = ::read(err_, buffer, sizeof buffer);
        if (n > 0) {
            error_.append(buffer, static_cast<std::size_t>(n));
        } else {
            ::close(err_);
            err_ = -1;
        }
    }
}

std::optional<std::string> AppProcess::wait_for_line(const std::function<bool(const std::string&)>& wanted,
                                                     std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each call scans from the first line, so output read earlier can match again.
    std::size_t seen = 0;
    while (true) {
        for (; seen < lines_.size(); ++seen) {
            if (wanted(lines_[seen])) return lines_[seen];
        }
        if (std::chrono::steady_clock::now() >= end || (out_ < 0 && err_ < 0)) return std::nullopt;
        pump(50);
    }
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // Reading while waiting keeps the child from blocking on a full pipe.
        if (out_ >= 0 || err_ >= 0) {
            pump(20);
        } else {
            ::usleep(20'000);
        }
    }
    ::kill(-pid_, SIGKILL);  // helpers left in its group
    // What it wrote last; helpers outside the group may keep the pipes open, so only for a while.
    const auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < drain_end) pump(50);
    return status_;
}

}  // namespace qm::app::testing
