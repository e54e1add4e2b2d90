#pragma once
// A folder of a test's own for the programs it starts, below /tmp and removed with all it holds when the test
// is done: "home" for their HOME and "run", the owner's alone, for XDG_RUNTIME_DIR. The application's
// hand-off socket lives in the runtime folder, so that a copy started by a test running beside this one
// cannot take this one's start for a second start of its own.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm::app::testing {

struct ScratchFolder {
    // /tmp/<prefix>-XXXXXX; throws std::system_error when it cannot be made.
    explicit ScratchFolder(const std::string& prefix) : folder(made("/tmp/" + prefix + "-XXXXXX")) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(run());
        std::filesystem::permissions(run(), std::filesystem::perms::owner_all);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path home() const { return folder / "home"; }
    std::filesystem::path run() const { return folder / "run"; }

    const std::filesystem::path folder;

  private:
    static std::filesystem::path made(std::string pattern) {
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        return pattern;
    }
};

}  // namespace qm::app::testing
