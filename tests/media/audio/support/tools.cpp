/*
 * Runs shell commands through a pipe, collects their output and exit status, and picks numbers out
 * of the printed text.
 */
#include "media/audio/support/tools.hpp"
#include "support/debian_tools.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace qm::media::testing {

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = qm::testing::debian_popen(command + " 2>&1", "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
    // The pipe has been read to its end by now; a command with more output than the pipe holds
    // would otherwise block. pclose waits for the shell and gives its wait status.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<double> number_after(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const char* start = text.c_str() + at + label.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    // strtod leaves end at start when no number follows the label, which tells that case from a
    // real 0.
    if (end == start) return std::nullopt;
    return value;
}

bool have_program(const std::string& program) {
    return run_command("command -v " + program + " >/dev/null").status == 0;
}

double rough_frequency(const std::string& sound_file) {
    // sox prints the stat report on standard error, so this relies on run_command merging both
    // streams.
    const auto stat = run_command("sox '" + sound_file + "' -n remix 1 stat");
    if (stat.status != 0) return -1;
    return number_after(stat.output, "frequency:").value_or(-1);
}

}  // namespace qm::media::testing
