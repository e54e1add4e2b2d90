/*
 * Runs shell commands and thread work inside named network namespaces, and keeps one miniupnpd
 * child as a router there. Thread moves go through join_namespace_file, while run_in and
 * MiniupnpdProcess leave the entering to `ip netns exec` in a child, so their caller stays where
 * it is. veth_pair only builds text, which takes effect once a shell runs it. The process class
 * keeps its state in pid_: start() sets it, and -1 means that there is no child to signal or reap.
 */
#include "support/netns/namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/debian_tools.hpp"

namespace qm::testing::netns {

bool shell(const std::string& script) {
    return qm::testing::debian_system(script) == 0;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// CLONE_NEWNET makes the kernel refuse a descriptor of another namespace type. setns moves the
// calling thread alone, and closing the descriptor afterwards does not undo the move.
bool join_namespace_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return joined;
}

}  // namespace

bool enter(const std::string& name) { return join_namespace_file("/run/netns/" + name); }

bool run_inside(const std::string& name, const std::function<void()>& body) {
    // thread-self, since /proc/self would name the main thread's namespace. It is opened before
    // the move, because afterwards the same path names the new one.
    const int before = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (before < 0) return false;
    const bool entered = enter(name);
    if (entered) body();
    const bool back = ::setns(before, CLONE_NEWNET) == 0;
    ::close(before);
    return back && entered;
}

std::string run_in(const std::string& name, const std::string& command) {
    const std::string line = "ip netns exec " + name + " " + command + " 2>&1";
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(line, "r")) {
        std::array<char, 4096> chunk{};
        while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
        ::pclose(pipe);
    }
    return out;
}

std::string veth_pair(const std::string& left_ns, const std::string& left, const std::string& left_address,
                      const std::string& right_ns, const std::string& right, const std::string& right_address) {
    // With ";" between them, later commands run even when an earlier one failed, and the exit
    // status is the last one's. The closing "; " lets callers append more.
    return "ip link add " + left + " netns " + left_ns + " type veth peer name " + right + " netns " + right_ns +
           "; ip -n " + left_ns + " addr add " + left_address + " dev " + left + "; ip -n " + left_ns + " link set " +
           left + " up; ip -n " + right_ns + " addr add " + right_address + " dev " + right + "; ip -n " + right_ns +
           " link set " + right + " up; ";
}

std::string MiniupnpdProcess::start(const std::string& name, const std::filesystem::path& config,
                                    const std::filesystem::path& log,
                                    const std::function<bool(const std::string&)>& ready) {
    stop();
    const std::string conf_path = config.string(), pid_path = (log.parent_path() / "miniupnpd.pid").string();
    // The pointers refer to name, conf_path and pid_path, which outlive the fork. `ip netns exec`
    // replaces itself with miniupnpd, so pid_ is the router's own.
    std::vector<const char*> argv{
        "/bin/ip",         "netns", "exec",           name.c_str(), "/usr/sbin/miniupnpd", "-d", "-f",
        conf_path.c_str(), "-P",    pid_path.c_str(), nullptr};
    // Forked rather than spawned, so that the router ends with the test process even when that is killed.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit keeps the forked copy from running the test process's exit handlers or flushing
        // its buffers.
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::execv(argv[0], const_cast<char**>(argv.data()));
        ::_exit(127);
    }
    if (pid_ < 0) {
        pid_ = -1;
        return "miniupnpd could not be started";
    }
    // 500 rounds of 10 ms make the 5 s limit.
    for (int i = 0; i < 500; ++i) {
        const auto text = read_text(log);
        if (ready(text)) return {};
        // WNOHANG gives 0 while the child runs. Once it is reaped, its number may be reused, so
        // pid_ is cleared before stop() could signal it.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return "miniupnpd ended at start: " + text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child still runs here and pid_ stays set, so stop() or the destructor ends it.
    return "miniupnpd did not start listening: " + read_text(log);
}

void MiniupnpdProcess::stop() {
    // Without this guard kill(-1) would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace qm::testing::netns
