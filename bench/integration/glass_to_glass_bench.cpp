// Glass to glass between two whole engines at 720p60: engine A goes live on a counted 1280 x 720 window
// (its frame number drawn as blocks, each number logged as drawn) on an X server of its own; engine B, on its
// own X server and sound server, watches, and a grabber reads the numbers from B's stage window as fast as the
// server hands out its pixels. A frame's glass-to-glass time is from A drawing it to the first shot of B's
// window that shows it.
// The stage is measured in both presenter modes, one after the other on the same stream: immediate (its
// default: each picture as soon as it is decoded) and smooth (each picture at its scheduled time). No page
// command switches the mode, so the benchmark sets it on B's stage directly.
// Counters, per mode (prefix immediate_ or smooth_): p50_ms and p95_ms over the frames B showed; encode_ms,
// the pipeline's own encode time as A's pipeline telemetry gives it at the end of that mode's grab (its 95th
// percentile, the one figure it publishes); goal_ms, one frame interval (frame_ms, 16.667 ms) plus that;
// p50_to_goal, the ratio; frames, the numbers measured; telemetry_end_to_end_ms, the end-to-end figure of B's
// tile panel.
// Goal: p50 at most one frame interval plus the encode time, in both modes.
// Runs as root: it makes a network namespace of its own (dials refuse loopback addresses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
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

struct Measured {
    std::vector<double> latencies;  // ms, from A drawing a number to B's first shot that shows it
    std::optional<double> end_to_end_ms;
};

// One grab of B's stage window (10 s, 2 s in the smoke run), each shown number matched to A's drawing of it.
Measured measure(Engine& b, const mt::Animation& animation, const std::string& display, xcb_window_t stage,
                 bool smoke) {
    std::vector<media::testing::DrawnFrame> seen;
    {
        CounterGrabber grabber(display, stage, kWidth, kHeight);
        std::this_thread::sleep_for(smoke ? 2s : 10s);
        seen = grabber.seen();
    }
    const auto drawn = animation.drawn();
    Measured out;
    std::size_t at = 0;
    for (const auto& shown : seen) {
        while (at < drawn.size() && drawn[at].number != shown.number) ++at;
        if (at == drawn.size()) break;
        out.latencies.push_back(std::chrono::duration<double, std::milli>(shown.at - drawn[at].at).count());
    }
    const auto overlay = b.last_overlay();
    if (overlay && overlay->end_to_end_us) out.end_to_end_ms = *overlay->end_to_end_us / 1000.0;
    return out;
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

        const double frame_ms = 1000.0 / 60.0;
        state.counters["frame_ms"] = frame_ms;
        for (const bool smooth : {false, true}) {
            const std::string mode = smooth ? "smooth_" : "immediate_";
            if (!(*b)->set_stage_smooth(smooth)) {
                state.SkipWithError("B's player has no presenter mode to set");
                return;
            }
            std::this_thread::sleep_for(1s);  // the presenter takes the mode and its queue settles
            const auto measured = measure(**b, animation, (*xb)->display(), *stage, smoke);
            if (measured.latencies.empty()) {
                state.SkipWithError(("no frame was measured in " + mode + "mode").c_str());
                return;
            }
            const double encode_ms = (*a)->encode_p95_us().value_or(0) / 1000.0;
            const double p50 = percentile(measured.latencies, 0.5);
            const double p95 = percentile(measured.latencies, 0.95);
            state.counters[mode + "p50_ms"] = p50;
            state.counters[mode + "p95_ms"] = p95;
            state.counters[mode + "encode_ms"] = encode_ms;
            state.counters[mode + "goal_ms"] = frame_ms + encode_ms;
            state.counters[mode + "p50_to_goal"] = p50 / (frame_ms + encode_ms);
            state.counters[mode + "frames"] = static_cast<double>(measured.latencies.size());
            if (measured.end_to_end_ms) state.counters[mode + "telemetry_end_to_end_ms"] = *measured.end_to_end_ms;
            std::printf("%-9s p50 %.1f ms, p95 %.1f ms over %zu frames; goal (frame %.1f + encode %.1f) %.1f ms\n",
                        smooth ? "smooth" : "immediate", p50, p95, measured.latencies.size(), frame_ms, encode_ms,
                        frame_ms + encode_ms);
        }
        b->reset();
        a->reset();
    }
}
BENCHMARK(GlassToGlass)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::integration
