#pragma once
// A program started for a test with its own environment, whose standard output and error are read line by
// line while it runs.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::app::testing {

class AppProcess {
  public:
    // `environment` replaces the test's own.
    static std::optional<AppProcess> start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& environment);
    AppProcess(AppProcess&& other) noexcept;
    AppProcess& operator=(AppProcess&&) = delete;
    ~AppProcess();  // kills a process still running

    pid_t pid() const { return pid_; }
    // Reads standard output until a line satisfies `wanted` (returned) or the time is up.
    std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& wanted,
                                             std::chrono::milliseconds limit);
    // Waits for the end: the exit status, 128 + the signal, or none when the time is up.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& error_output() const { return error_; }

  private:
    AppProcess() = default;
    void pump(int timeout_ms);
    pid_t pid_{-1};
    int out_{-1};
    int err_{-1};
    std::string partial_;
    std::vector<std::string> lines_;
    std::string error_;
    std::optional<int> status_;
};

}  // namespace qm::app::testing
