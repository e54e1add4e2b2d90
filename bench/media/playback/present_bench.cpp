// The stage's drawing and present against the bare library calls they wrap, measured in the same run.
//
// Compose2x2: four 1920 × 1080 NV12 pictures (as a hardware decoder would hand them over) composed into a
// 1920 × 1080 stage in the 2 × 2 grid with each tile's caption laid over it, against bare sws_scale of the
// same pictures into the same quadrants with prepared scalers. Counters: ours_ms, bare_ms, ratio (goal: at
// most 1.1).
//
// ShmPresent: the 1920 × 1080 back buffer put into a window of a private Xvfb by ShmPresenter and waited
// for until its completion, against a bare xcb_shm_put_image of a segment of the same size with the same
// wait. The X server faults in fresh memory on its first put from it (the screen's framebuffer on the
// window's first drawing, each of our two buffers and the bare segment): those puts are made first, untimed
// in the comparison; first_puts_ms is the three together. Counters: ours_ms, bare_ms, ratio, first_puts_ms,
// and timeouts: how often our wait on the connection's descriptor ran out its 100 ms without the completion
// coming.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdlib>
#include <vector>

#include "../private_x_server.hpp"
#include "media/linux/pango_text.hpp"
#include "media/linux/shm_present.hpp"
#include "media/playback/compositor.hpp"
#include "media/playback/layout.hpp"
#include "media/playback/overlay.hpp"

// Fontconfig keeps its configuration for the life of the process; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace qm::media {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// An NV12 picture with a gradient, different per tile.
struct Picture {
    explicit Picture(int seed) : bytes(std::size_t{kWidth} * kHeight * 3 / 2) {
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                bytes[std::size_t{y} * kWidth + x] =
                    static_cast<std::uint8_t>(16 + (x + y + seed * 40) % 220);
        for (std::size_t i = std::size_t{kWidth} * kHeight; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(128 + (i + seed) % 50);
        image.width = kWidth;
        image.height = kHeight;
        image.layout = PictureLayout::Nv12;
        image.planes[0] = bytes.data();
        image.planes[1] = bytes.data() + std::size_t{kWidth} * kHeight;
        image.strides[0] = image.strides[1] = kWidth;
    }
    std::vector<std::uint8_t> bytes;
    PictureImage image;
};

void Compose2x2(benchmark::State& state) {
    static const Picture pictures[] = {Picture(0), Picture(1), Picture(2), Picture(3)};
    const TileId ids[] = {1, 2, 3, 4};
    const auto grid = *grid_layout(ids);
    std::vector<std::uint8_t> buffer(std::size_t{kWidth} * kHeight * 4);
    const BgraTarget target{buffer.data(), kWidth * 4, kWidth, kHeight};
    Compositor compositor;
    auto fonts = TextFonts::create();
    if (!fonts) {
        state.SkipWithError("pango could not be set up");
        return;
    }
    OverlayRenderer overlay(std::move(*fonts), 96.0F);
    std::vector<OverlayTileRect> rects;
    for (const LayoutEntry& entry : grid) {
        overlay.add_tile(entry.tile, "Streamer " + std::to_string(entry.tile),
                         0x0ABCDEF012345ULL + entry.tile);
        rects.push_back({entry.tile, tile_pixel_rect(entry, kWidth, kHeight)});
    }
    SwsContext* bare_scalers[4];
    for (auto& s : bare_scalers) {
        s = sws_getContext(kWidth, kHeight, AV_PIX_FMT_NV12, kWidth / 2, kHeight / 2, AV_PIX_FMT_BGRA,
                           SWS_BILINEAR, nullptr, nullptr, nullptr);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(s, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    }
    const auto picture_of = [&](TileId id) -> const PictureImage* { return &pictures[id - 1].image; };
    double ours = 0, bare = 0;
    std::uint64_t now_us = 0;
    for (auto _ : state) {
        auto started = Clock::now();
        compositor.compose(target, grid, picture_of);
        overlay.build(rects, kWidth, kHeight, 1, now_us += 16'667);
        blend_over(target, overlay.pixels(), overlay.stride(), overlay.panel_rects());
        ours += elapsed_ms(started);
        benchmark::DoNotOptimize(buffer.data());

        started = Clock::now();
        for (int i = 0; i < 4; ++i) {
            std::uint8_t* quadrant = buffer.data() + std::size_t{(i / 2) * (kHeight / 2)} * kWidth * 4 +
                                     std::size_t{(i % 2) * (kWidth / 2)} * 4;
            std::uint8_t* planes[4] = {quadrant, nullptr, nullptr, nullptr};
            const int strides[4] = {static_cast<int>(kWidth * 4), 0, 0, 0};
            sws_scale(bare_scalers[i], pictures[i].image.planes, pictures[i].image.strides, 0, kHeight,
                      planes, strides);
        }
        bare += elapsed_ms(started);
        benchmark::DoNotOptimize(buffer.data());
    }
    for (auto* s : bare_scalers) sws_freeContext(s);
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["bare_ms"] = bare / n;
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(Compose2x2)->Unit(benchmark::kMillisecond)->Iterations(40);

// A bare put of one segment into the window, waited for until its completion.
struct BarePut {
    xcb_connection_t* c{nullptr};
    xcb_window_t window{0};
    xcb_gcontext_t gc{0};
    xcb_shm_seg_t segment{0};
    std::uint8_t completion{0};
    int shm{-1};
    void* memory{nullptr};

    bool open(const std::string& display, xcb_window_t target) {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) return false;
        const auto* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present) return false;
        completion = static_cast<std::uint8_t>(ext->first_event + XCB_SHM_COMPLETION);
        window = target;
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        shm = shmget(IPC_PRIVATE, std::size_t{kWidth} * kHeight * 4, IPC_CREAT | 0600);
        memory = shmat(shm, nullptr, 0);
        segment = xcb_generate_id(c);
        xcb_shm_attach(c, segment, static_cast<std::uint32_t>(shm), 0);
        shmctl(shm, IPC_RMID, nullptr);
        return true;
    }
    void put() {
        xcb_shm_put_image(c, window, gc, kWidth, kHeight, 0, 0, kWidth, kHeight, 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 1, segment, 0);
        xcb_flush(c);
        while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
            const bool done = (event->response_type & 0x7F) == completion;
            std::free(event);
            if (done) break;
        }
    }
    ~BarePut() {
        if (memory) shmdt(memory);
        if (c) xcb_disconnect(c);
    }
};

void ShmPresent(benchmark::State& state) {
    auto server = bench::PrivateXServer::start(kWidth, kHeight);
    if (!server) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto ours_present = ShmPresenter::open(server->display(), window, kWidth, kHeight);
    BarePut bare_put;
    if (!ours_present || !bare_put.open(server->display(), window)) {
        state.SkipWithError("MIT-SHM could not be set up");
        xcb_disconnect(c);
        return;
    }
    ShmPresenter& presenter = **ours_present;
    double ours = 0, bare = 0;
    int timeouts = 0;
    bool ours_first = true;
    const auto ours_pass = [&] {
        const auto started = Clock::now();
        (void)presenter.present();
        for (;;) {
            auto ready = presenter.can_present();
            if (!ready || *ready) break;
            pollfd fd{presenter.fd(), POLLIN, 0};
            if (::poll(&fd, 1, 100) == 0) ++timeouts;
        }
        ours += elapsed_ms(started);
    };
    const auto bare_pass = [&] {
        const auto started = Clock::now();
        bare_put.put();
        bare += elapsed_ms(started);
    };
    // The first puts: both of our buffers and the bare segment.
    ours_pass();
    ours_pass();
    bare_pass();
    const double first_puts_ms = ours + bare;
    ours = bare = 0;
    timeouts = 0;
    for (auto _ : state) {
        // Alternate the order, so that neither side always follows the other's put.
        if (ours_first) {
            ours_pass();
            bare_pass();
        } else {
            bare_pass();
            ours_pass();
        }
        ours_first = !ours_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["bare_ms"] = bare / n;
    state.counters["ratio"] = ours / bare;
    state.counters["timeouts"] = timeouts;
    state.counters["first_puts_ms"] = first_puts_ms;
    ours_present->reset();
    xcb_disconnect(c);
}
BENCHMARK(ShmPresent)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
}  // namespace qm::media
