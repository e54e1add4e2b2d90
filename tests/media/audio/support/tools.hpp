#pragma once
// Running Debian's command-line tools from tests: a command's exit status and what it printed.

#include <optional>
#include <string>

namespace qm::media::testing {

struct CommandResult {
    int status{-1};      // the exit status, or -1 when it could not be run
    std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh and Debian's PATH and waits for it.
CommandResult run_command(const std::string& command);

// The number that follows the first `label` in `text` (spaces skipped), if any.
std::optional<double> number_after(const std::string& text, const std::string& label);

// Whether `program` is on PATH.
bool have_program(const std::string& program);

// The dominant frequency of the first channel of a sound file, as sox's "stat" reports it ("Rough
// frequency", from zero crossings), or -1.
double rough_frequency(const std::string& sound_file);

}  // namespace qm::media::testing
