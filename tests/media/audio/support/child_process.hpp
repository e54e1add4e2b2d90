#pragma once
// A program started by a test, with its own process id, stopped (SIGTERM, then SIGKILL) when dropped.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qm::media::testing {

class ChildProcess {
  public:
    ChildProcess() = default;
    // Starts `argv` (a bare name is Debian's program, started by its whole path as its own name) with
    // `extra_env` ("NAME=value") added to this process's environment and PATH set to Debian's; standard
    // output and error go to `log_path` (or /dev/null when empty). An invalid process (pid 0) when it cannot
    // start.
    static ChildProcess spawn(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env = {},
                              const std::string& log_path = {});
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess() { stop(); }

    pid_t pid() const noexcept { return pid_; }
    bool running();
    // Waits up to `limit` for the process to exit by itself (reaping it); whether it did.
    bool wait_for(std::chrono::milliseconds limit);
    // SIGTERM, up to `grace` to exit, then SIGKILL; always reaps.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) noexcept;

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_{0};
};

}  // namespace qm::media::testing
