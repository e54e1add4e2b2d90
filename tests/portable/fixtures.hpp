#pragma once
// Test fixtures of the storage suite: a private temporary folder, file helpers, a guard that takes away
// root's power to ignore file modes, Python's json module as an outside reader, and strace as a witness of
// the order of system calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::portable::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

// While it lives, the calling thread has no CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH or CAP_FOWNER, so that a
// file's mode binds root as it binds any user (tests and CI run as root). Capabilities are per thread.
class WithoutFileOverride {
  public:
    WithoutFileOverride();
    ~WithoutFileOverride();
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

  private:
    bool dropped_{false};
};

// Python's json.dumps of each file's parsed content, with indent=2 (pretty) or separators=(",", ":")
// (compact) and ensure_ascii=False; one text per file, in order.
std::vector<std::string> python_redump(const std::vector<std::filesystem::path>& files, bool pretty);

// Runs a shell command with Debian's PATH and returns its standard output; the exit status goes to `status`.
std::string run_command(const std::string& command, int* status = nullptr);

// Runs the save tool (tests/portable/save_tool.cpp) with `arguments` under strace, tracing file and
// descriptor calls into `log`; its exit status. Fails the test when strace is missing.
int strace_save_tool(const std::string& arguments, const std::filesystem::path& log);

// The first of `steps` that the strace log does not show in order, or nothing when it shows them all. Each
// step is the start of a system call's line; "#" in a step stands for the descriptor that the last matched
// openat returned.
std::optional<std::string> missing_trace_step(const std::string& log, const std::vector<std::string>& steps);

}  // namespace qm::portable::testing
