// What the UI command API costs beside its anchors, each pair measured in the same run:
//   ParseSetLayout / ReadSetLayout   nlohmann parses a 16-placement setLayout text into its tree; the strict
//                                    reader turns that tree into the typed command (goal: at most half)
//   BareTaskAndSettingsWriter / GetSettingsThroughTheBody
//                                    a task spawned and joined on a runtime plus the settings reply writer;
//                                    the whole getSettings call through the body, caller check, reading,
//                                    dispatcher task and reply included (goal: at most 1.5 times, p50)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/api/app_body.hpp"
#include "app/api/node_command.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;

std::string set_layout_text() {
    std::string tiles;
    for (int i = 0; i < 16; ++i) {
        tiles += (i ? "," : "") + std::string(R"({"watchId":"w)") + std::to_string(i) +
                 R"(","rect":{"x":0.25,"y":0.5,"w":0.125,"h":0.0625},"z":)" + std::to_string(i) +
                 R"(,"visible":true})";
    }
    return R"({"type":"setLayout","layout":{"tiles":[)" + tiles + "]}}";
}

void ParseSetLayout(benchmark::State& state) {
    const std::string text = set_layout_text();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(ParseSetLayout);

// The reader changes no part of a setLayout (only an invite is wiped in place), so every round reads the one
// parsed tree; a fresh copy per round would put that copy's destruction into the measured time.
void ReadSetLayout(benchmark::State& state) {
    nlohmann::json parsed = nlohmann::json::parse(set_layout_text());
    for (auto _ : state) {
        auto command = app::api::read_node_command(parsed);
        benchmark::DoNotOptimize(command);
    }
}
BENCHMARK(ReadSetLayout);

struct BodyBench {
    std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::start("shell-rt"));
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::shared_ptr<app::api::ApiHost> host = std::make_shared<app::api::ApiHost>();
    BodyBench() { state->stores = std::make_shared<portable::AppStores>(); }
};

asio::awaitable<std::string> settings_reply(std::shared_ptr<portable::AppStores> stores) {
    std::lock_guard lock(stores->mutex);
    co_return app::api::write_app_reply(app::api::reply::Settings{stores->data.settings});
}

asio::awaitable<void> bare_task_and_writer(std::shared_ptr<portable::AppStores> stores) {
    auto task = rt::spawn(co_await asio::this_coro::executor, settings_reply(stores));
    auto reply = co_await task.join();
    benchmark::DoNotOptimize(reply);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BareTaskAndSettingsWriter(benchmark::State& state) {
    BodyBench bench;
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        (void)bench.runtime->handle().block_on(bare_task_and_writer(bench.state->stores), 5s);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_us"] = median(us);
}
BENCHMARK(BareTaskAndSettingsWriter);

void GetSettingsThroughTheBody(benchmark::State& state) {
    BodyBench bench;
    std::vector<double> us;
    std::string answer;
    for (auto _ : state) {
        app::api::Invocation call{"app_command",
                                  "main",
                                  "qmapp://app/index.html",
                                  R"({"cmd":{"type":"getSettings"}})",
                                  [&](std::string json) { answer = std::move(json); },
                                  [&](std::string json) { answer = std::move(json); }};
        const auto start = std::chrono::steady_clock::now();
        (void)bench.runtime->handle().block_on(
            app::api::app_command_body(std::move(call), bench.state, bench.host, nullptr), 5s);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    benchmark::DoNotOptimize(answer);
    state.counters["p50_us"] = median(us);
}
BENCHMARK(GetSettingsThroughTheBody);

}  // namespace
