/*
 * Starts a program with posix_spawn and owns it until it has been reaped. The only state is pid_:
 * non-zero means a child that has not been collected yet, and it goes back to 0 once waitpid has
 * taken the exit status, so an id the system may reuse is not signalled later. wait_for polls
 * running, while stop does its own polling and ends with SIGKILL.
 */
#include "media/audio/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "support/debian_tools.hpp"

extern char** environ;

namespace qm::media::testing {

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env, const std::string& log_path) {
    // PATH of its own, so that a shell the child runs finds Debian's programs too.
    std::vector<std::string> env_strings(extra_env);
    // Only PATH is filtered out. Another name that is both inherited and in extra_env appears
    // twice, with extra_env's entry first.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("PATH=")) continue;
        env_strings.emplace_back(*e);
    }
    env_strings.push_back("PATH=" + std::string(qm::testing::kDebianPath));
    std::vector<char*> env;
    // These pointers reach into the strings themselves, so env_strings must not grow or change
    // after this loop.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args(argv);
    if (!args.empty()) args[0] = qm::testing::debian_program(args[0]);
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = log_path.empty() ? "/dev/null" : log_path;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the log when 2 is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int status = ::posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? ChildProcess(pid) : ChildProcess();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, since overwriting its id would leave it running
        // and unreaped.
        stop();
        pid_ = other.pid_;
        other.pid_ = 0;
    }
    return *this;
}

bool ChildProcess::running() {
    if (pid_ == 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its id once it has exited; that
    // second answer also reaps it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
    }
    return true;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace) noexcept {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // With a grace of 0 the deadline has already passed here, so a child that has not exited
        // yet gets SIGKILL without any sleep.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = 0;
}

}  // namespace qm::media::testing
