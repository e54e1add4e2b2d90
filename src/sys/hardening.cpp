/*
 * Applies the process-wide protections one after another and collects their outcomes in a report,
 * so that one failed step does not keep the later ones from running. The two policies share
 * apply_policy, which sets a flags word through one callable and verifies it through another.
 * hardening_refuses_start then judges the report: a failed policy is only printed, while an
 * uncleaned environment or a failed core-dump step refuses the start. The crash handlers ask for
 * an alternate stack, which a ThreadSignalStack has to register on each thread that needs one.
 */
#include "sys/hardening.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

extern char** environ;

namespace qm::sys {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// _exit skips atexit handlers, destructors and stdio flushing, which could touch the state that
// has just been damaged. Because it does not return, the faulting instruction is not run again.
[[noreturn]] void crash_exit(int) {
    ::_exit(kCrashExitCode);
}

[[noreturn]] void terminate_exit() {
    ::_exit(kCrashExitCode);
}

std::string hex_lower(std::uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", bits);
    return text;
}

// 1 when every open descriptor above 2 is close-on-exec, 0 when one is not, -1 when they cannot be listed.
long all_descriptors_close_on_exec() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    // The listing has a descriptor of its own, which closes before the function returns and so
    // must not influence the answer.
    const int own = ::dirfd(folder);
    long result = 1;
    while (dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        // A negative result means that the descriptor could not be queried, for instance because
        // it was closed since it was listed; it does not count against the result.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) result = 0;
    }
    ::closedir(folder);
    return result;
}

PolicyOutcome apply_no_new_privileges() {
    PolicyCalls calls{
        .set_name = "prctl(PR_SET_NO_NEW_PRIVS)",
        .get_name = "prctl(PR_GET_NO_NEW_PRIVS)",
        .set = [](std::uint32_t flags) -> long { return ::prctl(PR_SET_NO_NEW_PRIVS, flags & 1U, 0, 0, 0); },
        .get = []() -> long { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0); },
    };
    return apply_policy(MitigationKind::ImageLoad, 0x1, calls);
}

// Marks descriptors from 3 upwards instead of closing them, so they stay usable until an exec. No
// single call reads the whole range back, so the scan's 1 or 0 serves as the flags word: 0 yields
// "flags 0x1 did not stick".
PolicyOutcome apply_close_on_exec() {
    PolicyCalls calls{
        .set_name = "close_range(CLOSE_RANGE_CLOEXEC)",
        .get_name = "fcntl(F_GETFD)",
        .set = [](std::uint32_t) -> long { return ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC); },
        .get = []() -> long { return all_descriptors_close_on_exec(); },
    };
    return apply_policy(MitigationKind::StrictHandleCheck, 0x1, calls);
}

// The size limit does not bind cores that the kernel pipes to a program, hence the dumpable flag
// as well. An exec resets that flag, so this belongs after the possible re-execution.
std::optional<std::string> forbid_core_dumps() {
    // The hard limit is 0 too, so an unprivileged process cannot raise it again.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return "setrlimit(RLIMIT_CORE): " + errno_text(errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "prctl(PR_SET_DUMPABLE): " + errno_text(errno);
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (dumpable != 0)
        return dumpable < 0 ? "prctl(PR_GET_DUMPABLE): " + errno_text(errno)
                            : std::string("prctl(PR_SET_DUMPABLE): did not stick");
    return std::nullopt;
}

}  // namespace

std::string_view mitigation_name(MitigationKind kind) noexcept {
    switch (kind) {
        case MitigationKind::ImageLoad:
            return "ImageLoad";
        case MitigationKind::StrictHandleCheck:
            return "StrictHandleCheck";
        case MitigationKind::ChildProcess:
            return "ChildProcess";
        case MitigationKind::SystemCallDisable:
            return "SystemCallDisable";
    }
    return "unknown";
}

std::vector<std::string> hardening_report_lines(const HardeningReport& report) {
    std::vector<std::string> lines;
    if (!report.safe_dll_search) lines.emplace_back("SetDefaultDllDirectories failed");
    for (const auto& policy : report.policies) {
        if (policy.error)
            lines.push_back("mitigation " + std::string(mitigation_name(policy.kind)) + ": " + *policy.error);
    }
    if (report.wer_error) lines.push_back("WER: " + *report.wer_error);
    return lines;
}

bool hardening_refuses_start(const HardeningReport& report) {
    return !report.safe_dll_search || report.wer_error.has_value();
}

std::string errno_text(int error) {
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);  // GNU form: returns the text
    return std::string(text) + " (errno " + std::to_string(error) + ")";
}

PolicyOutcome apply_policy(MitigationKind kind, std::uint32_t flags, const PolicyCalls& calls) {
    if (calls.set(flags) < 0) return {kind, calls.set_name + ": " + errno_text(errno)};
    const long actual = calls.get();
    if (actual < 0) return {kind, calls.get_name + ": " + errno_text(errno)};
    // Keeps the requested bits that are not in force: flags 0x5 with 0x4 in force leave 0x1. Extra
    // bits in force are ignored.
    const std::uint32_t missing = flags & ~static_cast<std::uint32_t>(actual);
    if (missing != 0) return {kind, "flags 0x" + hex_lower(missing) + " did not stick"};
    return {kind, std::nullopt};
}

bool is_loader_variable(std::string_view entry) noexcept {
    // The "=" is part of the comparison, so a longer name such as LD_PRELOAD_X does not match.
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
        if (entry.starts_with(name)) return true;
    }
    return false;
}

// The result borrows the strings of `environment` and ends with the null pointer that execve
// requires. A null `environment` gives just that terminator.
std::vector<const char*> without_loader_variables(char** environment) {
    std::vector<const char*> kept;
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        if (!is_loader_variable(*entry)) kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

HardeningReport harden_process(char** argv) {
    HardeningReport report;
    auto clean = without_loader_variables(environ);
    std::size_t entries = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) ++entries;
    // The terminator is not an entry: with 5 variables, one of them a loader variable, `clean`
    // holds 5 pointers, and 4 differs from 5.
    if (clean.size() - 1 != entries) {
        // The loader has already mapped what the variables named; only a fresh image is free of it.
        ::execve("/proc/self/exe", argv, const_cast<char* const*>(clean.data()));
        // execve returns only on failure. The remaining steps still run, and the report carries
        // the refusal.
        report.safe_dll_search = false;
    }
    report.policies.push_back(apply_no_new_privileges());
    report.policies.push_back(apply_close_on_exec());
    // Registered for the calling thread alone, and never deleted, because the destructor would
    // take the stack away again.
    static ThreadSignalStack* main_stack = new ThreadSignalStack();  // for the life of the process
    (void)main_stack;
    install_crash_handlers();
    report.wer_error = forbid_core_dumps();
    return report;
}

void install_crash_handlers() {
    struct sigaction action {};
    action.sa_handler = &crash_exit;
    // After a stack overflow there is no room left for a handler on the normal stack, so it has to
    // run on the alternate one.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFatalSignals) ::sigaction(signal_number, &action, nullptr);
    std::set_terminate(&terminate_exit);
}

// SIGSEGV stands in for the six signals; the terminate handler must be ours as well.
bool crash_handlers_installed() {
    struct sigaction current {};
    if (::sigaction(SIGSEGV, nullptr, &current) != 0) return false;
    return current.sa_handler == &crash_exit && std::get_terminate() == &terminate_exit;
}

// Stacks grow downwards on the usual platforms, so the guard page lies at the low end and the
// usable part begins above it. With 4096-byte pages the mapping is 4096 + 65536 = 69632 bytes. If
// mapping or registering fails, memory_ stays null and the destructor does nothing.
ThreadSignalStack::ThreadSignalStack() {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* memory = ::mmap(nullptr, kSignalStackBytes + guard, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, guard, PROT_NONE);  // an overflow of the signal stack faults instead of corrupting
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, &previous_) != 0) {
        ::munmap(memory, kSignalStackBytes + guard);
        return;
    }
    memory_ = memory;
    size_ = kSignalStackBytes + guard;
}

// The signal stack is a per-thread setting, so the guard must be destroyed on the thread that
// created it. The registration changes before the memory is unmapped, or a signal in between would
// run on unmapped memory.
ThreadSignalStack::~ThreadSignalStack() {
    if (memory_ == nullptr) return;
    // Put back what was there (a sanitizer's own stack, which it frees itself at thread exit), or nothing.
    if ((previous_.ss_flags & SS_DISABLE) != 0 || previous_.ss_sp == nullptr) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    } else {
        ::sigaltstack(&previous_, nullptr);
    }
    ::munmap(memory_, size_);
}

}  // namespace qm::sys
