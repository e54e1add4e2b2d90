#pragma once
// Building the application context at start-up: on a thread of its own with an 8 MiB stack, while the
// starting thread waits, then handed back to the caller to pass to the shell's builder.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "web/context/app_context.hpp"

namespace qm::web {

inline constexpr std::size_t kContextThreadStack = 8'388'608;
inline constexpr int kContextBuildFailedExitCode = 101;

struct ContextThreadError {
    enum class Kind : std::uint8_t {
        ThreadStart,  // the thread could not be made: start-up stops with `message`
        BuildFailed,  // building failed inside the thread: the process ends with exit code 101
    };
    Kind kind;
    std::string message;  // "unable to create thread with 8MiB stack: ..." or
                          // "creating the generated application context failed: ..."
};

// Errors: ThreadStart, BuildFailed. `build` is `build_app_context` unless a test gives its own.
std::expected<AppContext, ContextThreadError> build_app_context_on_thread(
    std::function<AppContext()> build = build_app_context);

}  // namespace qm::web
