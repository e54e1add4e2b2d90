#include "media/support/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/debian_tools.hpp"

extern char** environ;

namespace qm::media::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandOffFd = 9;  // where the child finds the display-number pipe

// Whether the calling thread's network namespace, which a child it starts inherits, is another than the one
// this test program was started in (its parent's: the first process's is not readable in every container).
bool in_private_network_namespace() {
    struct stat own {}, parent {};
    const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/net";
    if (::stat("/proc/thread-self/ns/net", &own) != 0 || ::stat(parent_ns.c_str(), &parent) != 0) return false;
    return own.st_ino != parent.st_ino || own.st_dev != parent.st_dev;
}

}  // namespace

bool program_available(const std::string& program) {
    return ::access(qm::testing::debian_program(program).c_str(), X_OK) == 0;
}

namespace {

// Spawns Debian's argv[0] (by its whole path, as its own name) with `env_extra` added to the environment and
// PATH set to Debian's directories, so that a shell or window manager it runs finds Debian's programs too.
// `hand_off_fd`, when >= 0, appears in the child as kHandOffFd; `out_fd`, when >= 0, becomes its standard
// output. Everything else goes to /dev/null.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env_extra, int hand_off_fd,
                                        int out_fd) {
    if (argv.empty()) return std::unexpected(std::string("no program"));
    if (!program_available(argv[0])) {
        return std::unexpected(argv[0] + " is not installed (run scripts/install-deps)");
    }
    // Everything the child needs is built before fork: after it only async-signal-safe calls are made.
    std::vector<std::string> env_strings;
    std::vector<std::string> own_env = env_extra;
    own_env.push_back("PATH=" + std::string(qm::testing::kDebianPath));
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& extra : own_env) {
            const auto eq = extra.find('=');
            if (std::strncmp(*e, extra.c_str(), eq + 1) == 0) replaced = true;
        }
        if (!replaced) env_strings.emplace_back(*e);
    }
    env_strings.insert(env_strings.end(), own_env.begin(), own_env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    args[0] = qm::testing::debian_program(argv[0]);
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        // A signal mask or ignored signals of the test process would be inherited through exec; the
        // window manager's main loop stalls with them.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        ::dup2(null_fd, 2);
        if (hand_off_fd >= 0) ::dup2(hand_off_fd, kHandOffFd);
        // Drop into a process group of its own so that a terminal's signals meant for the test pass it by.
        ::setpgid(0, 0);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

bool exited(pid_t pid, int* status) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Whether the window manager manages new windows: a probe window is mapped and must show up in
// _NET_CLIENT_LIST within 300 ms. Openbox announces itself on the root window before it takes windows, and
// a window mapped in between may stay unmanaged, so the announcement alone is not enough.
// The probe is then destroyed and must leave the list before this returns: the next client's first window
// gets the same id, and a window manager still busy with the probe takes that window for it (sized 64x64).
bool window_manager_ready(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool ready = false;
    if (!xcb_connection_has_error(c)) {
        const char name[] = "_NET_CLIENT_LIST";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t probe = xcb_generate_id(c);
        auto listed = [&] {
            auto* prop = xcb_get_property_reply(
                c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
            bool found = false;
            if (prop) {
                const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(prop));
                const int count = xcb_get_property_value_length(prop) / 4;
                found = std::find(ids, ids + count, probe) != ids + count;
            }
            std::free(prop);
            return found;
        };
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 64, 64, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, probe);
        xcb_flush(c);
        for (int i = 0; i < 60 && atom && !ready; ++i) {
            ready = listed();
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        xcb_destroy_window(c, probe);
        xcb_flush(c);
        // Generous, as for the server's start: a window manager that never lets the probe go is a fault.
        bool gone = !ready;
        for (int i = 0; i < 3000 && ready && !gone; ++i) {
            gone = !listed();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ready = ready && gone;
        std::free(atom);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
    return ready;
}

}  // namespace

void stop_process(pid_t pid, int grace_ms) {
    if (pid <= 0) return;
    int status = 0;
    if (exited(pid, &status)) return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    while (Clock::now() < deadline) {
        if (exited(pid, &status)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

std::expected<std::unique_ptr<XServer>, std::string> XServer::start(const XServerOptions& options) {
    std::unique_ptr<XServer> server(new XServer());
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                               std::to_string(options.depth);
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(kHandOffFd), "-screen", "0", screen,
                                  "+extension", "RANDR", "-nolisten", "tcp", "-noreset"};
    // A server in a network namespace of its own finds every display number free, since the abstract sockets
    // it tries are that namespace's, and binding its path socket would first unlink the one in /tmp/.X11-unix
    // of the server that has the same number outside. Clients that reach displays only by path (WebKit's
    // sandboxed processes) then lost their display. Inside a namespace the server listens on its abstract
    // socket alone, which is what clients in the same namespace try first.
    if (in_private_network_namespace()) argv.insert(argv.end(), {"-nolisten", "unix"});

    // Generous: the limit is reached only when something is wrong, and a loaded machine's Xvfb and openbox
    // took more than 10 s together.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Xvfb writes the display number it chose once it accepts connections. Servers started at the same moment
    // can choose the same free number, and the one that loses it exits at once: it is started again.
    std::string number;
    std::string failure;
    for (int attempt = 0; attempt < 5 && number.empty(); ++attempt) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
        auto pid = spawn(argv, {}, pipe_fds[1], -1);
        ::close(pipe_fds[1]);
        if (!pid) {
            ::close(pipe_fds[0]);
            return std::unexpected(pid.error());
        }
        bool ended = false;
        while (number.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) {
                ended = true;
                break;
            }
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        if (!number.empty()) {
            server->server_pid_ = *pid;
            break;
        }
        int status = 0;
        if (ended) {
            ::waitpid(*pid, &status, 0);
            failure = "Xvfb exited (status " + std::to_string(status) + ") before reporting a display number";
        } else {
            stop_process(*pid);
            failure = "Xvfb did not report a display number within 30 s";
            break;
        }
    }
    if (number.empty()) return std::unexpected(failure);
    server->display_ = ":" + number;

    if (options.window_manager) {
        auto wm = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + server->display_}, -1, -1);
        if (!wm) return std::unexpected(wm.error());
        server->wm_pid_ = *wm;
        int status = 0;
        while (!window_manager_ready(server->display_)) {
            if (exited(server->wm_pid_, &status)) {
                server->wm_pid_ = -1;
                return std::unexpected(std::string("openbox exited before managing the display"));
            }
            if (Clock::now() >= deadline) return std::unexpected(std::string("openbox did not start within 30 s"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return server;
}

XServer::~XServer() {
    stop_process(wm_pid_);
    stop_process(server_pid_);
}

std::expected<pid_t, std::string> spawn_x_client(const XServer& server, const std::vector<std::string>& argv) {
    return spawn(argv, {"DISPLAY=" + server.display()}, -1, -1);
}

std::expected<std::string, std::string> run_x_client(const XServer& server, const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    auto pid = spawn(argv, {"DISPLAY=" + server.display()}, -1, out[1]);
    ::close(out[1]);
    if (!pid) {
        ::close(out[0]);
        return std::unexpected(pid.error());
    }
    std::string text;
    // Generous: the limit is reached only when something is wrong, and a loaded machine's Xvfb and openbox
    // took more than 10 s together.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    bool done = exited(*pid, &status);
    while (!done && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = exited(*pid, &status);
    }
    if (!done) {
        stop_process(*pid, 100);
        return std::unexpected(argv[0] + " did not finish within 10 s");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(argv[0] + " failed with status " + std::to_string(status));
    }
    return text;
}

}  // namespace qm::media::testing
