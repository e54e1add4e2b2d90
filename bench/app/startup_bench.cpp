// Start-up and close of the application's shell against the least GTK and WebKitGTK program, on one private
// Xvfb: exec to the page's first app_startup call (the harness, which runs the application's own shell
// library and embedded page) against exec to load-finished of a blank page; SIGTERM (an exit request, as a
// close is) to the process's end. Each figure is the median of 10 runs, in milliseconds (of one run under
// QM_BENCH_SMOKE, where only the program's health is checked).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/private_x_server.hpp"
#include "support/test_dirs.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double ready_ms{-1};
    double close_ms{-1};
};

// Starts `argv` on `display`, waits for a line containing `ready`, then sends SIGTERM and waits for the end.
Timing time_one(const std::vector<std::string>& argv, const std::string& display, const std::string& ready,
                const std::string& scratch) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const auto started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Timing timing;
    std::string seen;
    char buffer[4096];
    while (seen.find(ready) == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    if (seen.find(ready) != std::string::npos) {
        timing.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    const auto closing = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    timing.close_ms = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
    ::close(out[0]);
    return timing;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

void run_pair(benchmark::State& state) {
    auto x = qm::media::bench::PrivateXServer::start(1280, 1024);
    if (!x) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    char pattern[] = "/tmp/qm-app-bench-XXXXXX";
    const std::string scratch = ::mkdtemp(pattern) ? pattern : "/tmp";
    for (auto _ : state) {
        std::vector<double> ours_ready, ours_close, blank_ready, blank_close;
        const int runs = std::getenv("QM_BENCH_SMOKE") ? 1 : 10;
        for (int i = 0; i < runs; ++i) {
            const auto ours = time_one({qm::testing::in_binary_dir(QM_SHELL_HARNESS)}, x->display(), "call app_startup", scratch);
            const auto blank = time_one({qm::testing::in_binary_dir(QM_BLANK_WEBVIEW)}, x->display(), "loaded", scratch);
            ours_ready.push_back(ours.ready_ms);
            ours_close.push_back(ours.close_ms);
            blank_ready.push_back(blank.ready_ms);
            blank_close.push_back(blank.close_ms);
        }
        state.counters["start_ms"] = median(ours_ready);
        state.counters["blank_start_ms"] = median(blank_ready);
        state.counters["start_ratio"] = median(ours_ready) / median(blank_ready);
        state.counters["close_ms"] = median(ours_close);
        state.counters["blank_close_ms"] = median(blank_close);
        state.counters["close_ratio"] = median(ours_close) / median(blank_close);
    }
    if (scratch != "/tmp") std::filesystem::remove_all(scratch);
}

}  // namespace

BENCHMARK(run_pair)
    ->Name("shell_start_and_close_against_a_blank_webview")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
