// Capturing and converting a changing 1920x1080 window at 60 frames a second, beside ffmpeg's x11grab
// capturing the same pixels to NV12 in the same run; and the conversion alone beside a bare sws_scale.
//
// Counters: cpu_us_per_frame (this process: the capture worker, the drain and the conversion),
// ffmpeg_cpu_us_per_frame (the ffmpeg child, user + system), damage_to_nv12_us_p50/max (from the painter's
// change being on the server to its NV12 frame at the pacer), frames.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/capture.hpp"
#include "media/convert.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/linux/x11_capture.hpp"
#include "private_x_server.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kWidth = 1920, kHeight = 1080;
// At 60 frames a second this is about two seconds of painting; ffmpeg is asked for the same number
// of frames.
constexpr int kFrames = 120;
// The capture's minimum update interval is 8/9 of this, 14,815 us in whole microseconds. Being
// shorter than the paint period, it leaves room for a change that comes a little early.
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

// Covers all threads of the process, including the painting client below, but neither the X server
// nor ffmpeg, which are processes of their own.
double process_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A client that changes a full-screen window the way a game presents: the whole picture in one request
// (a copy from a wider pattern at a moving offset), so that each change is one damage.
struct MovingPicture {
    // Builds the window and a pattern twice as wide, so that a step needs one copy and no drawing.
    // The window takes the root's depth, as the pattern does, which lets one graphics context
    // serve both.
    explicit MovingPicture(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        // X reads these in the order of the mask's bits: background pixel first, then
        // override-redirect, which keeps a window manager from moving or framing the window.
        const std::uint32_t values[] = {0x202020, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        pattern = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pattern, window, 2 * kWidth, kHeight);
        // Sixty stripes of 64 pixels in 15 repeating colours, so the pattern repeats every 960
        // pixels. A step of 24 is never a multiple of that, so each step changes the picture.
        for (std::int16_t x = 0; x < 2 * kWidth; x += 64) {
            const std::uint32_t colour = 0x101010u * static_cast<std::uint32_t>((x / 64) % 15) + 0x3050A0u;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t stripe{x, 0, 64, kHeight};
            xcb_poly_fill_rectangle(c, pattern, gc, 1, &stripe);
        }
        sync();
    }
    ~MovingPicture() { xcb_disconnect(c); }
    // Moves the copied region by 24 pixels and returns once the server has carried out the copy.
    // Offsets run from 0 to 1896, and 1896 + 1920 = 3816 stays inside the 3840 pixel pattern.
    // After 80 steps they start over.
    void step() {
        const auto offset = static_cast<std::int16_t>((frame * 24) % kWidth);
        xcb_copy_area(c, pattern, window, gc, offset, 0, 0, 0, kWidth, kHeight);
        sync();
        ++frame;
    }
    // A round trip: the server handles a connection's requests in order, so this reply means that
    // everything sent before it is done. The caller owns the reply, hence the free.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c;
    xcb_window_t window;
    xcb_gcontext_t gc;
    xcb_pixmap_t pattern;
    // Starts at 1, so the first step copies from offset 24.
    int frame{1};
};

// Measures our capture first and then ffmpeg's, on the same server and window. The loop plays the
// pacer's part on this thread: it paints, waits for the new frame, converts it and records the
// delay.
void BM_CaptureAndConvert1080p60(benchmark::State& state) {
    auto server = bench::PrivateXServer::start(kWidth, kHeight);
    if (!server) {
        state.SkipWithError("Xvfb could not be started (run scripts/install-deps)");
        return;
    }
    MovingPicture picture(server->display());
    auto backend = X11CaptureBackend::connect(server->display());
    if (!backend) {
        state.SkipWithError("no capture on the private X server");
        return;
    }
    const CaptureDevice device{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0};

    for (auto _ : state) {
        // Zero of the capture's time line. The same value is needed later to place a paint time on
        // that line.
        const auto epoch = std::chrono::steady_clock::now();
        auto capture = CaptureHandle::start(**backend, {CaptureTargetKind::Window, picture.window}, device, epoch);
        if (!capture) {
            state.SkipWithError("capture start failed");
            return;
        }
        (void)(*capture)->set_min_update_interval(kFrameInterval * 8 / 9);
        (*capture)->shared().set_min_interval_us(static_cast<std::uint64_t>((kFrameInterval * 8 / 9).count()));
        Nv12Converter converter(device);
        std::vector<double> latencies;
        std::vector<double> grab_latencies;
        std::uint64_t last_sequence = 0;
        // The first frame (the picture before any change) is not measured.
        while ((*capture)->take_latest_frame().sequence == 0) (*capture)->frame_event().wait_for(10ms);
        // The baseline for the first change: only a slot with another sequence number counts as a
        // new frame.
        last_sequence = (*capture)->take_latest_frame().sequence;

        const double cpu_before = process_cpu_us();
        // Paint times are advanced by a fixed interval rather than set from the current time, so a
        // late step does not shift the ones after it.
        auto next_paint = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(next_paint);
            // Already points at the next paint here, so the wait below ends two intervals, 33,334
            // us, after this one was due. A change with no frame by then adds no sample and lowers
            // the frames counter.
            next_paint += kFrameInterval;
            picture.step();
            // Taken after the round trip in step, so the change is on the server by now; the time
            // the server took to draw is left out.
            const auto changed = std::chrono::steady_clock::now();
            // The pacer's side: wake on the event (or the held frame's due time), take, convert.
            while (std::chrono::steady_clock::now() < next_paint + kFrameInterval) {
                (*capture)->frame_event().wait_for(1ms);
                // A frame held back by the minimum interval may bring no further event, so its due
                // time is polled on each turn and the drain is called from here.
                const auto due = (*capture)->shared().deferred_due_us();
                if (due != kNoDeferredDue && (*capture)->shared().now_us() >= due) (*capture)->drain();
                const auto& slot = (*capture)->take_latest_frame();
                // Nothing new yet: the slot still holds the frame handled last, and converting it
                // again would record a false latency.
                if (slot.sequence == last_sequence) continue;
                last_sequence = slot.sequence;
                auto nv12 = converter.convert(slot, kWidth, kHeight);
                benchmark::DoNotOptimize(nv12);
                latencies.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - changed).count());
                // Both times count from the epoch. They become doubles before the subtraction
                // because the result can be negative: the capture may grab the change before the
                // painter's round trip has returned.
                grab_latencies.push_back(static_cast<double>(slot.capture_us) -
                                         static_cast<double>(pipeline_time_at(epoch, changed)));
                break;
            }
        }
        // Read before the capture is torn down and the results are sorted, so neither is charged
        // to the frames.
        const double cpu_used = process_cpu_us() - cpu_before;
        capture->reset();
        std::sort(latencies.begin(), latencies.end());
        state.counters["frames"] = static_cast<double>(latencies.size());
        // Divides by the frames that arrived, not by those painted, and gives 0 when there were
        // none.
        state.counters["cpu_us_per_frame"] = latencies.empty() ? 0 : cpu_used / static_cast<double>(latencies.size());
        // The upper of the two middle values for an even count: index 60 of 120.
        state.counters["damage_to_nv12_us_p50"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        state.counters["damage_to_nv12_us_max"] = latencies.empty() ? 0 : latencies.back();
        std::sort(grab_latencies.begin(), grab_latencies.end());
        state.counters["grab_after_change_us_p50"] = grab_latencies.empty() ? 0 : grab_latencies[grab_latencies.size() / 2];
    }

    // ffmpeg's x11grab on the same pixels, painted the same way, in the same run.
    const std::string input = server->display() + "+0,0";
    const std::string frames = std::to_string(kFrames);
    const pid_t ffmpeg = ::fork();
    // The child must never return into the benchmark. It either becomes ffmpeg or leaves with
    // _exit, which does not run the parent's exit handlers or flush its copied output buffers.
    if (ffmpeg == 0) {
        std::freopen("/dev/null", "w", stderr);
        std::freopen("/dev/null", "w", stdout);
        ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080", "-i",
                 input.c_str(), "-frames:v", frames.c_str(), "-pix_fmt", "nv12", "-f", "null", "-",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::atomic<bool> done{false};
    // Keeps the window changing while ffmpeg grabs. The main thread sits in wait4 meanwhile, so
    // only this thread uses the picture and its connection.
    std::thread painter([&] {
        auto next = std::chrono::steady_clock::now();
        while (!done.load()) {
            std::this_thread::sleep_until(next);
            next += kFrameInterval;
            picture.step();
        }
    });
    int status = 0;
    // wait4 reports the usage of this one child, so other children of the process do not enter
    // ffmpeg's figure.
    rusage usage{};
    ::wait4(ffmpeg, &status, 0, &usage);
    // Painting stops only after ffmpeg has ended, and the join must come before the picture is
    // destroyed.
    done.store(true);
    painter.join();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        // A successful run was limited to kFrames, so that is the divisor; start-up is included.
        // For example, 600,000 us in total gives 5,000 per frame.
        state.counters["ffmpeg_cpu_us_per_frame"] = cpu / kFrames;
    } else {
        state.counters["ffmpeg_cpu_us_per_frame"] = -1;  // ffmpeg missing or failed
    }
}
// Reports wall time, since this thread spends much of the run asleep or waiting.
BENCHMARK(BM_CaptureAndConvert1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills all four channels with a fixed pattern that wraps at 256: byte 40 of row 1 is 40 * 7 + 3 =
// 283, stored as 27. Both conversion benchmarks use it, so they work on identical pixels.
ImageRef bench_card() {
    auto image = std::make_shared<Image>(ImageSize{kWidth, kHeight}, PixelFormat::Bgra, kBindShaderResource);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth * 4u; ++x) {
            image->plane(0)[y * image->stride(0) + x] = static_cast<std::uint8_t>(x * 7 + y * 3);
        }
    }
    return image;
}

// The source stays 1920x1080 and the arguments give the output size, so the 1280x720 case scales
// as well as converts.
void BM_Nv12Converter1080p(benchmark::State& state) {
    const CaptureDevice device{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0};
    Nv12Converter converter(device);
    FrameSlot slot;
    slot.texture = bench_card();
    slot.width = kWidth;
    slot.height = kHeight;
    slot.kind = SlotKind::Owned;
    const auto out_w = static_cast<std::uint32_t>(state.range(0));
    const auto out_h = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state) {
        auto out = converter.convert(slot, out_w, out_h);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Nv12Converter1080p)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// The same conversion as one bare sws_scale call into a plain buffer: the floor for the converter.
void BM_BareSwsScale1080p(benchmark::State& state) {
    const int out_w = static_cast<int>(state.range(0));
    const int out_h = static_cast<int>(state.range(1));
    SwsContext* context = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, out_w, out_h, AV_PIX_FMT_NV12,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range input to limited-range output, BT.709 on both sides. Brightness is 0, and
    // contrast and saturation are 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const auto card = bench_card();
    // NV12 has one luma byte per pixel and a half-height plane of interleaved chroma. At 1920x1080
    // that is 2,073,600 and 1,036,800 bytes, and both planes have rows of out_w bytes.
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(out_w) * out_h), chroma(luma.size() / 2);
    const std::uint8_t* source[] = {card->plane(0)};
    const int source_stride[] = {static_cast<int>(card->stride(0))};
    std::uint8_t* target[] = {luma.data(), chroma.data()};
    const int target_stride[] = {out_w, out_w};
    // The context and buffers are set up outside the loop, so only the scaling call is timed.
    for (auto _ : state) {
        benchmark::DoNotOptimize(sws_scale(context, source, source_stride, 0, kHeight, target, target_stride));
    }
    sws_freeContext(context);
}
BENCHMARK(BM_BareSwsScale1080p)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm::media
