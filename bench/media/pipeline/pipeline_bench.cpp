// The whole video pipeline on a private X server: a window that changes at 60 frames a second is captured,
// paced, converted to NV12 and encoded with the pipeline's libx264 settings, for three seconds after one
// second of warm-up.
//
// Counters: cpu_us_per_frame (this process, every thread: capture worker, pacer, encoder; user + system),
// allocations_per_frame (operator new calls of this process once warm; the encoder library's own malloc
// calls are not seen), frames (encoded frames taken from the frame channel while measured).
#include <benchmark/benchmark.h>

#include <time.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "media/pipeline/pacer_thread.hpp"
#include "media/pipeline/video_pipeline.hpp"
#include "support/allocation_count.hpp"
#include "../private_x_server.hpp"

namespace qm::media {
namespace {

double process_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A window of its own connection whose whole picture changes every 16.7 ms: a background colour that
// moves through a ramp and a bar that walks across.
class ChangingWindow {
  public:
    ChangingWindow(const std::string& display, std::uint16_t width, std::uint16_t height) : width_(width), height_(height) {
        c_ = xcb_connect(display.c_str(), nullptr);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x202020, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        xcb_flush(c_);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~ChangingWindow() {
        thread_.request_stop();
        thread_.join();
        xcb_disconnect(c_);
    }
    std::uint32_t window() const { return window_; }

  private:
    void run(std::stop_token stop) {
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
            const std::uint32_t colours[] = {0x203040 + (i % 64) * 0x020301, 0xF0F0F0};
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colours[0]);
            const xcb_rectangle_t all{0, 0, width_, height_};
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colours[1]);
            const xcb_rectangle_t bar{static_cast<std::int16_t>((i * 11) % width_), 0, 40, height_};
            xcb_poly_fill_rectangle(c_, window_, gc_, 1, &bar);
            xcb_flush(c_);
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    }
    xcb_connection_t* c_;
    xcb_window_t window_{0};
    xcb_gcontext_t gc_{0};
    std::uint16_t width_, height_;
    std::jthread thread_;
};

void BM_Pipeline(benchmark::State& state) {
    const auto width = static_cast<std::uint16_t>(state.range(0));
    const auto height = static_cast<std::uint16_t>(state.range(1));
    auto server = bench::PrivateXServer::start(1920, 1080);
    if (!server) {
        state.SkipWithError("Xvfb could not be started (run scripts/install-deps)");
        return;
    }
    ChangingWindow window(server->display(), width, height);
    auto pacer = std::make_shared<PacerEnvironment>();
    pacer->open_capture_road = [display = server->display()](CaptureTarget target) {
        return open_x11_capture_road(target, display);
    };
    VideoPipelineEnvironment environment;
    environment.pacer = pacer;
    // Tier 1 (1920x1080 box) so that each size is encoded as it is.
    const VideoPipelineConfig config{CaptureTargetKind::Window, window.window(), std::chrono::steady_clock::now(), 60, 1,
                                     VideoCodec::H264};

    for (auto _ : state) {
        VideoPipelineSlot slot;
        auto started = start_video_pipeline(slot, config, environment);
        if (!started) {
            state.SkipWithError("the pipeline did not start");
            return;
        }
        std::atomic<bool> measuring{false};
        std::atomic<std::uint64_t> frames{0};
        std::jthread consumer([&](std::stop_token) {
            while (auto frame = started->frames.recv()) {
                if (measuring.load()) frames.fetch_add(1);
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: encoder opened, buffers made
        const double cpu_before = process_cpu_us();
        const auto allocations_before = qm::bench::allocations();
        measuring = true;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        measuring = false;
        const double cpu = process_cpu_us() - cpu_before;
        const auto allocations = qm::bench::allocations() - allocations_before;
        (void)stop_video_pipeline(slot);
        consumer.join();
        const double n = static_cast<double>(std::max<std::uint64_t>(frames.load(), 1));
        state.counters["frames"] = static_cast<double>(frames.load());
        state.counters["cpu_us_per_frame"] = cpu / n;
        state.counters["allocations_per_frame"] = static_cast<double>(allocations) / n;
    }
}
BENCHMARK(BM_Pipeline)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qm::media
