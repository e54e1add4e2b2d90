#pragma once
// Process hardening: the first thing the program does, before it reads an argument.
//
// Guarantees:
// - `harden_process` re-executes the program once through the procfs `self/exe` link when the environment
//   holds a loader variable (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH), with those removed and the same
//   arguments; the second pass finds none, so it cannot loop. `safe_dll_search` is false only when that
//   re-execution failed.
// - It then sets no-new-privileges and close-on-exec on every inherited descriptor above 2, each read back
//   after it is set; installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, on
//   an alternate signal stack) and a terminate handler, all of which end the process at once with
//   kCrashExitCode; and sets the core limit to 0 and the process not dumpable (`wer_error` when that fails).
// - Failure texts name the Linux call and end with "(errno N)" (`errno_text`).
// - The handlers never return to a crashed thread and run only async-signal-safe code. Named threads
//   (sys/thread.hpp) get their own signal stack, so that a stack overflow in one of them still reaches the
//   handler; threads made by libraries without one die of the signal instead.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sys {

// The exit status of a crash: 0x5175DEAD as Linux's 8-bit exit status keeps it.
inline constexpr int kCrashExitCode = 0x5175DEAD & 0xFF;  // 173

// The hardening steps that read back what they set, in the order the entry applies them; the last two are
// only ever queried.
enum class MitigationKind : std::uint8_t { ImageLoad, StrictHandleCheck, ChildProcess, SystemCallDisable };

// The display name: the member's name ("ImageLoad", ...).
std::string_view mitigation_name(MitigationKind kind) noexcept;

struct PolicyOutcome {
    MitigationKind kind;
    std::optional<std::string> error;  // none: the policy took effect in full
};

struct HardeningReport {
    std::vector<PolicyOutcome> policies;  // ImageLoad, then StrictHandleCheck
    std::optional<std::string> wer_error;
    bool safe_dll_search{true};
};

// The report's lines for standard error, without prefix: "SetDefaultDllDirectories failed" when the loader
// environment could not be cleaned, then "mitigation <name>: <error>" per failed policy, then "WER: <error>".
std::vector<std::string> hardening_report_lines(const HardeningReport& report);

// True when the report says the process may not start (loader environment or core dumps not secured).
bool hardening_refuses_start(const HardeningReport& report);

// "<strerror text> (errno N)".
std::string errno_text(int error);

// One policy as a flags word that is set and then read back. `set` and `get` return -1 with errno set on
// failure (as the system calls do); `get` otherwise returns the flags in force.
struct PolicyCalls {
    std::string set_name;  // the Linux call, for the error text
    std::string get_name;
    std::function<long(std::uint32_t flags)> set;
    std::function<long()> get;
};

// Errors (as the outcome's text): "<set_name>: <errno text>"; "<get_name>: <errno text>"; "flags 0x<missing
// bits, lowercase hex> did not stick".
PolicyOutcome apply_policy(MitigationKind kind, std::uint32_t flags, const PolicyCalls& calls);

// The loader variables removed before the program goes on.
bool is_loader_variable(std::string_view entry) noexcept;  // entry: "NAME=value"
std::vector<const char*> without_loader_variables(char** environment);

// Runs every step in order and returns the report; may not return (the re-execution). `argv` is main's.
HardeningReport harden_process(char** argv);

// Installs the fatal-signal handlers and the terminate handler again (a library may have replaced them).
void install_crash_handlers();
// Whether our handler is the one in force for SIGSEGV.
bool crash_handlers_installed();

// An alternate signal stack for the calling thread, removed when the guard goes.
class ThreadSignalStack {
  public:
    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  private:
    void* memory_{nullptr};
    std::size_t size_{0};
    stack_t previous_{};
};

}  // namespace qm::sys
