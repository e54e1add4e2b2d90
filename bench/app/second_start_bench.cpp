// A second start that hands its link to the running copy, against a start of the same program that ends at
// its argument check (`--remove-firewall-rules abc`, exit 3), both timed from exec to exit in the same run
// beside one running copy on a private Xvfb. Figures: the p50 of 20 runs each (1 under QM_BENCH_SMOKE), in
// milliseconds, and their ratio (goal: at most 2). Under UBSan the running copy reads the suppressions for
// WebKitGTK's own objects, without which the vptr check ends it within a minute (see the file).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/private_x_server.hpp"
#include "support/test_dirs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    return pid;
}

// Exec to exit in milliseconds, or -1 when the program did not end with `code`.
double time_run(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int code) {
    const auto started = Clock::now();
    const pid_t pid = spawn(argv, environment);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != code)
        return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

void second_start(benchmark::State& state) {
    auto x = qm::media::bench::PrivateXServer::start(1280, 1024);
    if (!x) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    char pattern[] = "/tmp/qm-second-start-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const fs::path folder = pattern;
    const fs::path program = folder / "quillmere";
    fs::copy_file(qm::testing::in_binary_dir(QM_QUILLMERE), program);
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "run");
    ::chmod((folder / "run").c_str(), 0700);
    const std::vector<std::string> env{"HOME=" + (folder / "home").string(),
                                       "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                                       "DISPLAY=" + x->display(), "PATH=/usr/bin:/bin",
                                       "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                                       std::string("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=") +
                                           qm::testing::in_source_dir(QM_UBSAN_SUPPRESSIONS)};
    const pid_t running = spawn({program.string()}, env);
    // The running copy serves its hand-off socket once it is up.
    bool serving = false;
    for (int i = 0; i < 1800 && !serving; ++i) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder / "run", ignored))
            serving = serving || entry.path().filename().string().starts_with("quillmere-");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto _ : state) {
        if (!serving) {
            state.SkipWithError("the running copy did not start");
            break;
        }
        std::vector<double> handed, checked;
        const int runs = std::getenv("QM_BENCH_SMOKE") ? 1 : 20;
        for (int i = 0; i < runs; ++i) {
            handed.push_back(time_run({program.string(), "--deep-link", "quillmere://join/bench"}, env, 0));
            checked.push_back(time_run({program.string(), "--remove-firewall-rules", "abc"}, env, 3));
        }
        if (std::find(handed.begin(), handed.end(), -1.0) != handed.end() ||
            std::find(checked.begin(), checked.end(), -1.0) != checked.end()) {
            state.SkipWithError("a start ended with another code");
            break;
        }
        state.counters["handoff_ms"] = median(handed);
        state.counters["argument_check_ms"] = median(checked);
        state.counters["ratio"] = median(handed) / median(checked);
    }
    ::kill(running, SIGTERM);
    int status = 0;
    ::waitpid(running, &status, 0);
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(second_start)
    ->Name("second_start_handing_its_link_over_against_an_argument_check")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
