/*
 * Gives C++ tests a second opinion on JSON text by handing it to a Python script and returning
 * whatever the script prints. The texts travel through a temporary file, one per line, so a text
 * must not contain a raw line break.
 */
#pragma once
// Runs tests/app/bridge/json_oracle.py (Python's json) over texts the bridge wrote.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/debian_tools.hpp"
#include "support/test_dirs.hpp"

namespace qm::app::bridge {

inline  // Runs tests/app/bridge/json_oracle.py on `lines`; returns its complaints ("" when it had none).
    std::string
    python_oracle(const char* mode, const std::vector<std::string>& lines) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("qm-bridge-oracle-" + std::to_string(::getpid()) + "-" + mode + ".txt");
    {
        // The inner scope closes the stream, which flushes it before Python opens the file.
        std::ofstream out(path, std::ios::binary);
        for (const auto& line : lines) out << line << '\n';
    }
    // Standard error is merged in, so a Python traceback comes back as a complaint too.
    const std::string command = "/usr/bin/python3 " + qm::testing::source_dir() +
                                "/tests/app/bridge/json_oracle.py " + mode + " '" + path.string() + "' 2>&1";
    std::string output;
    FILE* pipe = qm::testing::debian_popen(command, "r");
    if (!pipe) return "python3 could not be started";
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    // A silent failure must not look like the empty string that means success.
    if (status != 0 && output.empty()) output = "python3 failed with status " + std::to_string(status);
    return output;
}

}  // namespace qm::app::bridge
