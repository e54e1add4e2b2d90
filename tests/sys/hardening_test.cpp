/*
 * Tests process hardening at two levels. The policy, report and loader tests call the functions
 * directly with scripted results and made-up lists. The HardenedProcess tests start a separate
 * probe program, because its limits and crash handling would otherwise change the test process,
 * and judge it by its exit status and output. run_probe does this from fork to reaping; the last
 * test forks by itself, since it has to look at the probe while that is alive.
 */
#include "sys/hardening.hpp"
#include "support/test_dirs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::sys {
namespace {

// A status of -1 with no output means that the pipes could not be made and no probe ran.
struct ProbeRun {
    int status{-1};  // the exit status, or 128 + the signal that ended it
    std::string output;
};

struct ProbeOptions {
    std::vector<std::string> environment{};
    int inherited_fd{-1};  // kept open without close-on-exec in the child
    uid_t uid{0};          // 0: as the test runs
    // Sends SIGSEGV once the probe has printed "ready", so the crash comes from outside and at a
    // known point.
    bool kill_with_segv{false};
};

// Runs the probe, reads its standard output to the end and waits for it.
ProbeRun run_probe(std::vector<std::string> arguments, const ProbeOptions& options = {}) {
    arguments.insert(arguments.begin(), qm::testing::in_binary_dir(QM_HARDENING_PROBE));
    std::vector<char*> argv;
    // These pointers lead into the strings, so neither vector of strings may change between here
    // and execve. That is why the ASan entry is added before envp is filled.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment;
    // The probe gets this and the caller's entries, nothing of the test's own environment. ASan
    // would otherwise refuse to start when a preloaded library comes before its runtime.
    environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    int in[2];
    // All four ends close at exec; the copies that dup2 makes on 0 and 1 do not carry the flag, so
    // they are what the probe keeps.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        // Clears the flag in the child alone; the test's own descriptor stays close-on-exec.
        if (options.inherited_fd >= 0) ::fcntl(options.inherited_fd, F_SETFD, 0);
        // The group goes first, since a process that has given up uid 0 may no longer change it.
        // Status 126 means this step failed, 127 that the exec did.
        if (options.uid != 0 && (::setresgid(options.uid, options.uid, options.uid) != 0 ||
                                 ::setresuid(options.uid, options.uid, options.uid) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    ProbeRun run;
    char buffer[4096];
    // The loop ends when the last write end closes, which is why the parent has closed its copy.
    // in[1] stays open until then, so the probe meets no end of input while it runs.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(n));
        // The whole text so far is searched, as one read may end in the middle of the marker.
        if (options.kill_with_segv && run.output.find("ready\n") != std::string::npos) {
            ::kill(child, SIGSEGV);
        }
    }
    ::close(out[0]);
    ::close(in[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Example: a probe ended by SIGSEGV (11) gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Builds a pair of calls with fixed results. Each sets errno just before it returns, as a system
// call would, because the error text is made from it.
PolicyCalls scripted_calls(long set_result, int set_errno, long get_result, int get_errno) {
    return PolicyCalls{
        .set_name = "set_call",
        .get_name = "get_call",
        .set = [=](std::uint32_t) -> long {
            errno = set_errno;
            return set_result;
        },
        .get = [=]() -> long {
            errno = get_errno;
            return get_result;
        },
    };
}

TEST(HardeningPolicy, ReadBackNamesTheCallTheErrnoAndTheMissingBits) {
    struct Case {
        const char* what;
        long set_result;
        int set_errno;
        long get_result;
        int get_errno;
        std::optional<std::string> error;
    };
    // Each case asks for flags 7. Reading back 3 leaves 7 & ~3 = 4 missing, while 0xF covers all
    // three bits and passes. In "set refused" the read-back would be in full, yet the failed set
    // call is still reported.
    const Case cases[] = {
        {"in full", 0, 0, 7, 0, std::nullopt},
        {"more than asked", 0, 0, 0xF, 0, std::nullopt},
        {"set refused", -1, EINVAL, 7, 0, "set_call: " + errno_text(EINVAL)},
        {"read-back refused", 0, 0, -1, EPERM, "get_call: " + errno_text(EPERM)},
        {"one bit lost", 0, 0, 3, 0, std::string("flags 0x4 did not stick")},
        {"nothing stuck", 0, 0, 0, 0, std::string("flags 0x7 did not stick")},
    };
    for (const auto& c : cases) {
        auto outcome = apply_policy(MitigationKind::ImageLoad, 7,
                                    scripted_calls(c.set_result, c.set_errno, c.get_result, c.get_errno));
        EXPECT_EQ(outcome.error, c.error) << c.what;
    }
    EXPECT_EQ(errno_text(EINVAL), "Invalid argument (errno 22)");
}

TEST(HardeningReport, LinesInOrderAndTheRefusal) {
    HardeningReport clean{.policies = {{MitigationKind::ImageLoad, std::nullopt},
                                       {MitigationKind::StrictHandleCheck, std::nullopt}}};
    EXPECT_TRUE(hardening_report_lines(clean).empty());
    EXPECT_FALSE(hardening_refuses_start(clean));

    // The fields are filled so that every kind of line appears: the DLL search first, then the
    // policies in list order, then WER.
    HardeningReport failed{.policies = {{MitigationKind::ImageLoad, "flags 0x1 did not stick"},
                                        {MitigationKind::StrictHandleCheck, "fcntl(F_GETFD): x"}},
                           .wer_error = "setrlimit(RLIMIT_CORE): y",
                           .safe_dll_search = false};
    EXPECT_EQ(hardening_report_lines(failed),
              (std::vector<std::string>{
                  "SetDefaultDllDirectories failed", "mitigation ImageLoad: flags 0x1 did not stick",
                  "mitigation StrictHandleCheck: fcntl(F_GETFD): x", "WER: setrlimit(RLIMIT_CORE): y"}));
    EXPECT_TRUE(hardening_refuses_start(failed));
    // A failed policy alone does not stop the start.
    EXPECT_FALSE(hardening_refuses_start(HardeningReport{.policies = failed.policies}));
    // The error for core dumps is enough by itself to stop the start.
    EXPECT_TRUE(hardening_refuses_start(HardeningReport{.wer_error = "z"}));
}

TEST(HardeningLoader, OnlyTheThreeLoaderVariablesGo) {
    // Near misses stand beside the real names: one with a letter more at the end, one with a
    // letter in front, and LD_BIND_NOW, which the loader also reads but which stays. LD_AUDIT goes
    // even with nothing after the '='.
    std::string entries[] = {"LD_PRELOAD=/x.so", "LD_PRELOADX=1",      "XLD_AUDIT=1", "LD_AUDIT=",
                             "LD_BIND_NOW=1",    "LD_LIBRARY_PATH=/l", "PATH=/bin"};
    std::vector<char*> environment;
    for (auto& e : entries) environment.push_back(e.data());
    environment.push_back(nullptr);
    std::vector<std::string> kept;
    for (const char* entry : without_loader_variables(environment.data())) {
        // The result can hold null pointers, as an envp list ends with one, and a string cannot be
        // made from null.
        if (entry != nullptr) kept.emplace_back(entry);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"LD_PRELOADX=1", "XLD_AUDIT=1", "LD_BIND_NOW=1", "PATH=/bin"}));
}

TEST(HardenedProcess, RunsWithoutPreloadPrivilegesOrCoreDumps) {
    // All three loader variables are set at the start, so "preload=unset" and "marker=0" show that
    // neither the variable nor the library is left in the probe.
    const auto run = run_probe({"report", "qm_preload_marker"},
                               {.environment = {"LD_PRELOAD=" + qm::testing::in_binary_dir(QM_PRELOAD_MARKER),
                                                "LD_AUDIT=", "LD_LIBRARY_PATH=/nonexistent"}});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "nnp=1\ndumpable=0\ncore=0/0\npreload=unset\nhandlers=1\nmarker=0\n");
}

TEST(HardenedProcess, ChildrenInheritNoDescriptorAboveTwo) {
    // Above what ls opens for itself.
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Takes the lowest free number from 40 up, so it can be more than 40.
    const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 40);
    ::close(opened);
    ASSERT_GE(fd, 40);
    const auto run = run_probe({"exec", "/bin/ls", "/proc/self/fd"}, {.inherited_fd = fd});
    ::close(fd);
    ASSERT_EQ(run.status, 0);
    // The newlines on both sides match a whole line, so 40 is not found inside 140.
    EXPECT_EQ(run.output.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << run.output;
    // rfind at position 0 tests the beginning only; the descriptor that ls opens to read the
    // folder may follow.
    EXPECT_EQ(run.output.rfind("0\n1\n2\n", 0), 0U) << run.output;
}

// A stack overflow on a thread, an uncaught exception and a signal from outside must all end in
// one exit code, not in 128 plus a signal.
TEST(HardenedProcess, EveryCrashEndsWithTheCrashCode) {
    EXPECT_EQ(run_probe({"overflow-thread"}).status, kCrashExitCode);
    EXPECT_EQ(run_probe({"throw"}).status, kCrashExitCode);
    EXPECT_EQ(run_probe({"wait"}, {.kill_with_segv = true}).status, kCrashExitCode);
}

TEST(HardenedProcess, ProcfsFilesOfAnotherUsersProcessBelongToRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the probe as uid 65534";
    // uid 65534 runs a copy in a folder of its own that it may enter: the clone may lie under a folder that
    // only its owner can (a home folder of mode 0700, a mktemp folder).
    char folder_template[] = "/tmp/qm-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr) << std::strerror(errno);
    const std::filesystem::path folder = folder_template;
    // Also removes the folder when an ASSERT leaves the test early. The error_code form keeps the
    // destructor from throwing.
    struct RemoveFolder {
        std::filesystem::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_folder{folder};
    // mkdtemp makes the folder with mode 0700, which uid 65534 could not enter.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << std::strerror(errno);
    std::string probe = (folder / "probe").string();  // the child only reads it
    std::error_code copied;
    std::filesystem::copy_file(qm::testing::in_binary_dir(QM_HARDENING_PROBE), probe, copied);
    ASSERT_FALSE(copied) << copied.message();
    ASSERT_EQ(::chmod(probe.c_str(), 0755), 0) << std::strerror(errno);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
        char* argv[] = {probe.data(), const_cast<char*>("wait"), nullptr};
        char* envp[] = {const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    char ready[6] = {};
    // Six bytes are "ready\n". The read blocks until the probe has written them, so the check
    // below does not look at a process that is still starting.
    ASSERT_EQ(::read(out[0], ready, 6), 6);
    struct stat info {};
    const std::string environ_path = "/proc/" + std::to_string(child) + "/environ";
    ASSERT_EQ(::stat(environ_path.c_str(), &info), 0);
    // The kernel gives these files to root when a process is not dumpable; otherwise they would
    // belong to uid 65534.
    EXPECT_EQ(info.st_uid, 0U);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
}

}  // namespace
}  // namespace qm::sys
