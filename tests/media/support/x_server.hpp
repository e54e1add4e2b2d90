#pragma once
// A private X server for tests: Xvfb on a display number it picks itself (free, never one in use), with
// RandR, and optionally a small window manager (openbox) that keeps the EWMH lists a desktop has
// (_NET_CLIENT_LIST_STACKING, _NET_ACTIVE_WINDOW, _NET_WM_STATE, ...).
//
//   QM_START_X_SERVER(x, {.window_manager = true});   // fails the test when it cannot start
//   xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
//   auto listing = run_x_client(*x, {"wmctrl", "-lpG"});
//
// The server and the window manager are stopped (SIGTERM, then SIGKILL after 2 s) when the XServer goes.
// They are started with a parent-death signal bound to the starting thread, so start them from the test's
// own thread (not from a worker thread that ends early): a crashed test then leaves no server behind.
//
// Xvfb and openbox come from scripts/install-deps, so a missing binary fails the test (with the hint to
// run it) rather than skipping it.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/facility.hpp"

namespace qm::media::testing {

struct XServerOptions {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    bool window_manager = false;  // openbox, started after the server and waited for until it manages
};

class XServer {
public:
    // Starts Xvfb (and the window manager when asked) and waits until both are ready (at most 10 s).
    // The error text says what failed and, for a missing binary, what to install.
    static std::expected<std::unique_ptr<XServer>, std::string> start(const XServerOptions& options = {});

    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The DISPLAY value of this server, as ":93".
    const std::string& display() const { return display_; }
    pid_t server_pid() const { return server_pid_; }
    pid_t window_manager_pid() const { return wm_pid_; }

private:
    XServer() = default;
    std::string display_;
    pid_t server_pid_{-1};
    pid_t wm_pid_{-1};
};

// Runs an X client program (wmctrl, xprop, xrandr, ...) against the server with DISPLAY set, waits for it
// (at most 10 s) and returns its standard output; an error when it could not run or exited non-zero.
std::expected<std::string, std::string> run_x_client(const XServer& server, const std::vector<std::string>& argv);

// Starts a program with DISPLAY set to the server and returns its pid without waiting (for windows made by
// other processes); the caller ends it with stop_process.
std::expected<pid_t, std::string> spawn_x_client(const XServer& server, const std::vector<std::string>& argv);

// Whether Debian's `program` is installed (a name with a '/' is taken as a whole path).
bool program_available(const std::string& program);

// SIGTERM, then SIGKILL after `grace_ms`; reaps the process.
void stop_process(pid_t pid, int grace_ms = 2000);

}  // namespace qm::media::testing

// Declares `std::unique_ptr<XServer> var` holding a running server, or fails the current test (a missing
// Xvfb is reported as a missing facility: scripts/install-deps provides it).
#define QM_START_X_SERVER(var, ...)                                                                     \
    QM_REQUIRE_FACILITY("Xvfb", ::qm::media::testing::program_available("Xvfb"),                        \
                        ::qm::testing::package("xvfb"));                                                \
    auto var##_started = ::qm::media::testing::XServer::start(__VA_ARGS__);                              \
    if (!var##_started.has_value()) {                                                                   \
        GTEST_FAIL() << "X server for the test: " << var##_started.error();                              \
    }                                                                                                   \
    std::unique_ptr<::qm::media::testing::XServer> var = std::move(*var##_started)
