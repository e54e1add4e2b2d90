// The source listing with 200 windows on a private Xvfb managed by openbox, beside wmctrl -lpG listing the
// same windows in the same run (the goal: no slower than wmctrl). wmctrl's figure includes starting its
// process, as a user's call of it would.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "media/linux/x11_sources.hpp"
#include "private_x_server.hpp"

namespace {

constexpr int kWindows = 200;

// Starts a program with one argument on the given display, its output thrown away, and returns
// without waiting for it. A failed fork gives -1, which ~Desktop passes over. A program that
// cannot be executed still gives a process id; that child ends with status 127.
pid_t spawn(const std::string& display, const char* program, const char* arg) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setenv("DISPLAY", display.c_str(), 1);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execlp(program, program, arg, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Counts the windows in the root window's list property. The value length is in bytes and a window
// id takes 4, so 200 windows arrive as 800 bytes; the 4096 in the request is in units of 4 bytes
// too and caps the count at 4096. No reply counts as 0, which the waiting loops read as not ready
// yet.
std::size_t client_list_length(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    const std::size_t n = r ? static_cast<std::size_t>(xcb_get_property_value_length(r)) / 4 : 0;
    std::free(r);
    return n;
}

// The desktop of the run: the server, its window manager, a process that owns the windows, and the windows.
struct Desktop {
    // Destroyed only after the body of ~Desktop has closed the connection and ended both child
    // processes, so the server outlives its clients.
    std::optional<qm::media::bench::PrivateXServer> server;
    pid_t wm{-1}, owner{-1};
    xcb_connection_t* c{nullptr};
    // Empty when the desktop is ready; otherwise both benchmarks skip with this text.
    std::string error;

    Desktop() : server(qm::media::bench::PrivateXServer::start(1920, 1080)) {
        if (!server) {
            error = "Xvfb did not start (run scripts/install-deps)";
            return;
        }
        wm = spawn(server->display(), "openbox", "--sm-disable");
        // This process only has to exist: its id goes on each of the 200 windows as _NET_WM_PID.
        owner = spawn(server->display(), "sleep", "600");
        c = xcb_connect(server->display().c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // The 0 lets the server create a name it does not know yet, so the atoms are valid even if
        // the window manager has not started up.
        auto atom = [&](const char* name) {
            auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(r);
            return a;
        };
        const xcb_atom_t list = atom("_NET_CLIENT_LIST"), pid_atom = atom("_NET_WM_PID"), name = atom("_NET_WM_NAME"),
                         utf8 = atom("UTF8_STRING");
        // The window manager takes windows once it announces its list; wait for that before mapping.
        for (int i = 0; i < 2000 && client_list_length(c, screen->root, list) == 0; ++i) {
            // The probe gives the window manager something to list. One that is not listed after
            // 20 ms is destroyed and another is tried, for at most 2000 rounds or 40 s of sleep;
            // the one that gets listed stays mapped.
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 64, 64, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, 0, nullptr);
            xcb_map_window(c, probe);
            xcb_flush(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (client_list_length(c, screen->root, list) == 0) xcb_destroy_window(c, probe);
        }
        for (int i = 0; i < kWindows; ++i) {
            const xcb_window_t w = xcb_generate_id(c);
            // x goes from 0 to 490 and starts over every 50 windows: i = 57 gives 57 % 50 * 10 =
            // 70.
            xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(i % 50 * 10), 20, 320, 240,
                              0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            const std::string title = "window " + std::to_string(i);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, utf8, 8, static_cast<std::uint32_t>(title.size()), title.data());
            const std::uint32_t pid = static_cast<std::uint32_t>(owner);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
            xcb_map_window(c, w);
        }
        xcb_flush(c);
        // The window manager takes the windows in its own time, so the count is polled, with at
        // most 2000 * 5 ms = 10 s of sleep. The check after the loop tells success from running
        // out of rounds.
        for (int i = 0; i < 2000 && client_list_length(c, screen->root, list) < kWindows; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (client_list_length(c, screen->root, list) < kWindows) error = "openbox did not manage the windows";
    }
    ~Desktop() {
        if (c) xcb_disconnect(c);
        for (pid_t p : {owner, wm}) {
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
        }
    }
};

// Built by whichever benchmark runs first and then shared, so that both list the same windows. A
// failed set-up is kept too and not tried again; the destructor runs at program exit.
Desktop& desktop() {
    static Desktop d;
    return d;
}

void BM_ListSources200Windows(benchmark::State& state) {
    auto& d = desktop();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto sources = qm::media::linux_backend::list_x11_capture_sources(d.server->display());
        if (!sources) {
            state.SkipWithError("listing failed");
            return;
        }
        // Overwritten in each iteration, so the counter shows the size of the last listing.
        listed = sources->size();
        benchmark::DoNotOptimize(sources);
    }
    state.counters["sources"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSources200Windows)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_WmctrlSameWindows(benchmark::State& state) {
    auto& d = desktop();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    // DISPLAY in front of the command applies to wmctrl alone and leaves this process's
    // environment as it is; the redirection keeps the listing out of the benchmark's report.
    const std::string command = "DISPLAY=" + d.server->display() + " wmctrl -lpG > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("wmctrl failed");
            return;
        }
    }
}
BENCHMARK(BM_WmctrlSameWindows)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
