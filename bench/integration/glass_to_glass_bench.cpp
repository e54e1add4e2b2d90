// Glass to glass between two whole engines at 720p60: engine A goes live on a counted 1280 x 720 window
// (its frame number drawn as blocks, each number logged as drawn) on an X server of its own; engine B, on its
// own X server and sound server, watches, and a grabber reads the numbers from B's stage window as fast as the
// server hands out its pixels. A frame's glass-to-glass time is from A drawing it to the first shot of B's
// window that shows it.
// Counters: p50_ms and p95_ms over the frames B showed; frame_ms, one frame interval (16.667 ms);
// encode_ms, the pipeline's own encode time as A's pipeline telemetry gives it at the end of the run (its 95th
// percentile, the one figure it publishes); goal_ms, their sum; p50_to_goal, the ratio; frames, the numbers
// measured; telemetry_end_to_end_ms, the end-to-end figure of B's tile panel.
// Goal: p50 at most one frame interval plus the encode time. The stage presents in its default mode.
// Runs as root: it makes a network namespace of its own (dials refuse loopback addresses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "integration/support/engine.hpp"
#include "integration/support/stage_grabber.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/capture_support/animation.hpp"
#include "media/support/x_server.hpp"
#include "transport/endpoint/private_network.hpp"  // tests/transport

namespace qm::integration {
namespace {

using namespace std::chrono_literals;
namespace mt = media::testing;

constexpr std::uint16_t kWidth = 1280, kHeight = 720;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void GlassToGlass(benchmark::State& state) {
    const bool smoke = std::getenv("QM_BENCH_SMOKE") != nullptr;
    for (auto _ : state) {
        if (!transport::testing::enter_private_network()) {
            state.SkipWithError("run as root: it makes a network namespace of its own");
            return;
        }
        auto xa = mt::XServer::start({});
        auto xb = mt::XServer::start({});
        if (!xa || !xb) {
            state.SkipWithError("an X server did not start");
            return;
        }
        std::string error;
        auto sound_a = mt::PulseServer::start(error);
        auto sound_b = mt::PulseServer::start(error);
        if (!sound_a || !sound_b) {
            state.SkipWithError(("a sound server did not start: " + error).c_str());
            return;
        }
        mt::Animation animation((*xa)->display(), kWidth, kHeight, mt::Animation::Picture::Counted);
        animation.start();
        auto a = Engine::start(61, "Ann", node::MediaEnvironment{(*xa)->display(), sound_a->address()});
        auto b = Engine::start(62, "Bo", node::MediaEnvironment{(*xb)->display(), sound_b->address()});
        if (!a || !b) {
            state.SkipWithError("an engine did not start");
            return;
        }
        (void)(*a)->send(node::NodeCommand{
            node::cmd::GoLive{media::SourceId::window(animation.window()), node::QualityPreset::Smooth}});
        const auto link = (*a)->wait_invite(60s);
        if (!link) {
            state.SkipWithError("A never went live");
            return;
        }
        (void)(*b)->send(node::NodeCommand{node::cmd::AddWatch{proto::ZeroizingText(*link)}});
        (void)(*b)->wait_event(
            [](const node::NodeEvent& e) {
                const auto* status = std::get_if<node::WatchStatusEvent>(&e);
                return status && status->watch_id == "w0";
            },
            30s);
        (void)(*b)->send(node::NodeCommand{node::cmd::ConfirmWatch{{"w0"}, std::nullopt}});
        const auto until = std::chrono::steady_clock::now() + 120s;
        while ((*b)->submitted_count() < 120 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        const auto stage = wait_for_window((*xb)->display(), kWidth, kHeight, 30s);
        if ((*b)->submitted_count() < 120 || !stage) {
            state.SkipWithError("B never showed the stream");
            return;
        }

        std::vector<media::testing::DrawnFrame> seen;
        {
            CounterGrabber grabber((*xb)->display(), *stage, kWidth, kHeight);
            std::this_thread::sleep_for(smoke ? 2s : 10s);
            seen = grabber.seen();
        }
        const auto drawn = animation.drawn();
        std::vector<double> latencies;
        std::size_t at = 0;
        for (const auto& shown : seen) {
            while (at < drawn.size() && drawn[at].number != shown.number) ++at;
            if (at == drawn.size()) break;
            latencies.push_back(std::chrono::duration<double, std::milli>(shown.at - drawn[at].at).count());
        }
        if (latencies.empty()) {
            state.SkipWithError("no frame was measured");
            return;
        }
        const auto overlay = (*b)->last_overlay();
        const double frame_ms = 1000.0 / 60.0;
        const double encode_ms = (*a)->encode_p95_us().value_or(0) / 1000.0;
        const double p50 = percentile(latencies, 0.5);
        state.counters["p50_ms"] = p50;
        state.counters["p95_ms"] = percentile(latencies, 0.95);
        state.counters["frame_ms"] = frame_ms;
        state.counters["encode_ms"] = encode_ms;
        state.counters["goal_ms"] = frame_ms + encode_ms;
        state.counters["p50_to_goal"] = p50 / (frame_ms + encode_ms);
        state.counters["frames"] = static_cast<double>(latencies.size());
        if (overlay && overlay->end_to_end_us) state.counters["telemetry_end_to_end_ms"] = *overlay->end_to_end_us / 1000.0;
        b->reset();
        a->reset();
    }
}
BENCHMARK(GlassToGlass)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::integration
