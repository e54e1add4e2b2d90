// What refusing a hostile store file costs beside a plain parse of the same bytes:
//   PlainParseManyKeys    the JSON library parses the file into its own tree (it keeps the last of two
//                         equal keys and checks nothing else)
//   RefuseManyKeys        our strict reader refuses the file for the key it repeats at the end
//   SeenViewersLoadRefuses the seen-viewers store loads the file from disk and moves it aside
//   RefusalOverPlainParse both of the first two in one run, and their ratio
// The file is the largest seen-viewers file there can be: 256 KiB, one object of 26,198 keys, the last one
// repeating the first.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "portable/seen_viewers.hpp"
#include "portable/store/json_reader.hpp"

namespace {

using qm::portable::store::parse_json_document;

// Measured when every key was compared with every earlier one of its object: the refusal took 2.2 s
// against 17 ms for the plain parse on one core of the shared machine (g++ -O2).
constexpr double kRatioWithTheQuadraticScan = 127;

constexpr int kKeys = 26'198;  // "version", "viewers", 26,195 numbered ones and the first of them again

std::string many_keys_file() {
    std::string text = "{\"version\":1,\"viewers\":[]";
    char key[16];
    for (int n = 0; n < kKeys - 3; ++n) {
        std::snprintf(key, sizeof key, ",\"%05d\":0", n);
        text += key;
    }
    text += ",\"00000\":0}";
    if (text.size() > qm::portable::kSeenViewersLimit) std::abort();
    return text;
}

const std::string& hostile() {
    static const std::string text = many_keys_file();
    return text;
}

void PlainParseManyKeys(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = nlohmann::json::parse(hostile());
        benchmark::DoNotOptimize(tree);
    }
    state.counters["bytes"] = static_cast<double>(hostile().size());
}
BENCHMARK(PlainParseManyKeys)->Unit(benchmark::kMillisecond);

void RefuseManyKeys(benchmark::State& state) {
    for (auto _ : state) {
        auto document = parse_json_document(hostile());
        if (document) state.SkipWithError("the repeated key was accepted");
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(RefuseManyKeys)->Unit(benchmark::kMillisecond);

void SeenViewersLoadRefuses(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("qm-bench-seen-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "seen_viewers.json";
    // Each load prints one "unusable" line; keep them off the report.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path, std::ios::binary) << hostile();
        state.ResumeTiming();
        auto load = qm::portable::load_seen_viewers(path);
        if (load.status != qm::portable::store::LoadStatus::Malformed)
            state.SkipWithError("the file was not refused");
        benchmark::DoNotOptimize(load);
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(null);
    std::filesystem::remove_all(dir);
}
BENCHMARK(SeenViewersLoadRefuses)->Unit(benchmark::kMillisecond);

template <class F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RefusalOverPlainParse(benchmark::State& state) {
    double plain = 0;
    double refusal = 0;
    for (auto _ : state) {
        plain += seconds_of([] { benchmark::DoNotOptimize(nlohmann::json::parse(hostile())); });
        refusal += seconds_of([] { benchmark::DoNotOptimize(parse_json_document(hostile())); });
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plain / runs * 1e3;
    state.counters["refusal_ms"] = refusal / runs * 1e3;
    state.counters["ratio"] = refusal / plain;
    state.counters["ratio_before"] = kRatioWithTheQuadraticScan;
}
BENCHMARK(RefusalOverPlainParse)->Unit(benchmark::kMillisecond);

}  // namespace
