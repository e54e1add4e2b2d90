/*
 * Runs an Xvfb child process for as long as one object lives. start() forks, and the child writes
 * its chosen display number into a pipe; the parent blocks on that pipe, so the number's arrival
 * also tells that the server is up. The object then owns the process, and its destructor ends and
 * reaps it. Ownership can be moved but not copied.
 */
#pragma once
// A private Xvfb for the capture benchmarks: started with -displayfd on a display number it picks, killed
// when the object goes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace qm::media::bench {

class PrivateXServer {
  public:
    static std::optional<PrivateXServer> start(int width, int height) {
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const std::string fd = std::to_string(fds[1]);
        const pid_t pid = ::fork();
        if (pid < 0) return std::nullopt;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(fds[0]);
            std::freopen("/dev/null", "w", stderr);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buffer[32] = {};
        std::size_t used = 0;
        // Reads until the newline, the end of the pipe or a full buffer. If Xvfb cannot be
        // executed, the child's exit closes the last write end, read returns 0 and used stays 0.
        while (used < sizeof buffer - 1) {
            const auto got = ::read(fds[0], buffer + used, sizeof buffer - 1 - used);
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
            if (buffer[used - 1] == '\n') break;
        }
        ::close(fds[0]);
        if (used == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        PrivateXServer server;
        server.pid_ = pid;
        // Drops the trailing newline if there is one: "99\n" becomes ":99".
        server.display_ = ":" + std::string(buffer, buffer + used - (buffer[used - 1] == '\n'));
        return server;
    }
    // The source is left with -1, so its destructor does not stop the server that now belongs
    // here.
    PrivateXServer(PrivateXServer&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}
    ~PrivateXServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

  private:
    PrivateXServer() = default;
    pid_t pid_{-1};
    std::string display_;
};

}  // namespace qm::media::bench
