// Window and monitor capture from a real X server (Xvfb), painted by a client of its own.
#include "media/linux/x11_capture.hpp"

#include <signal.h>
#include <xcb/randr.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture_support/painter.hpp"
#include "media/convert.hpp"
#include "media/excluded_windows.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/support/x_server.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::Painter;

// Captures windows and monitors of a private Xvfb server and checks the pixels, sizes, sequence
// numbers and end states that come out. A Painter draws over its own X connection, the backend
// grabs the result, next_frame waits for a slot newer than a given sequence, and pixel reads
// colours back from it. The fixture's tests share one server, while painter and backend are made
// anew for each of them. Tests that need a window manager, a 16-bit screen or a server they can
// kill start their own, and the refresh period sums need none. A sequence is copied out of a slot
// before another frame is taken, because the slot belongs to the capture.
struct Rgb {
    int r, g, b;
};

// The BGRA pixel of a slot's picture at (x, y).
Rgb pixel(const FrameSlot& slot, std::uint32_t x, std::uint32_t y) {
    // The row step is the texture's stride in bytes, which need not equal width * 4, and a pixel
    // is four bytes. Nothing is checked here: the slot must hold a texture and (x, y) must lie
    // inside the picture.
    const auto* p = slot.texture->plane(0) + y * slot.texture->stride(0) + x * 4;
    // Blue comes first in memory, so 0xC81E3C is stored as 3C 1E C8 and read back as r = 0xC8, g =
    // 0x1E, b = 0x3C.
    return {p[2], p[1], p[0]};
}

// Compares the three channels exactly, with no tolerance, so a frame must reproduce the painted
// colour bit for bit.
MATCHER_P3(IsRgb, r, g, b, "") {
    return arg.r == r && arg.g == g && arg.b == b;
}

struct X11CaptureFixture : ::testing::Test {
    // Static, so it outlives the fixture object of a single test: monitors defined with xrandr and
    // the pointer position carry over to the next test unless they are undone.
    static inline std::unique_ptr<testing::XServer> server;

    static void SetUpTestSuite() {
        auto started = testing::XServer::start({.width = 1920, .height = 1080});
        // A failed start leaves the pointer null, and SetUp then turns that into a failure.
        if (started) server = std::move(*started);
    }
    static void TearDownTestSuite() { server.reset(); }

    // A failed assertion here makes GoogleTest skip the test body, so the bodies can use server,
    // painter and backend without checking them.
    void SetUp() override {
        ASSERT_TRUE(server) << "Xvfb could not be started (run scripts/install-deps)";
        painter = std::make_unique<Painter>(server->display());
        ASSERT_TRUE(painter->ok());
        auto connected = X11CaptureBackend::connect(server->display());
        ASSERT_THAT(connected, HoldsValue());
        backend = std::move(*connected);
    }

    std::expected<std::unique_ptr<CaptureHandle>, MediaError> start(CaptureTarget target) {
        return CaptureHandle::start(*backend, target, device, std::chrono::steady_clock::now());
    }

    // What the pacer does between frames: wait for the frame-ready event, drain when a held frame falls
    // due, take the newest. The first frame after `after` that `accept` takes, or nothing within `limit`.
    const FrameSlot* next_frame(CaptureHandle& capture, std::uint64_t after,
                                const std::function<bool(const FrameSlot&)>& accept = {},
                                std::chrono::milliseconds limit = 3s) {
        // nullptr has three meanings: nothing acceptable came within the limit, the capture
        // recorded an error, or it closed. Tests that expect nullptr and must rule out an error
        // check first_error as well.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The result is ignored on purpose: a held frame can fall due without an event, so the
            // steps below run at least about every 10 ms either way.
            capture.frame_event().wait_for(10ms);
            const auto due = capture.shared().deferred_due_us();
            // kNoDeferredDue means that no frame is held. Otherwise the due time is compared on
            // the capture's own clock, now_us, and the drain waits until that time has come.
            if (due != kNoDeferredDue && capture.shared().now_us() >= due) capture.drain();
            const auto& slot = capture.take_latest_frame();
            // With nothing new, the latest slot is handed out again, so the sequence test is what
            // tells a fresh frame from one already seen. Passing 0 for `after` takes the first
            // frame there is.
            if (slot.kind != SlotKind::Empty && slot.sequence > after && (!accept || accept(slot)))
                return &slot;
            // Checked after the slot, so a frame that arrived just before the capture ended is
            // still returned.
            if (capture.shared().first_error() || capture.shared().closed()) return nullptr;
        }
        return nullptr;
    }

    // Static, so that tests outside the fixture can call it too. The predicate runs before the
    // clock is looked at, so it is tried at least once even with a limit of zero, and again after
    // the last sleep.
    template <class Predicate>
    static bool eventually(Predicate done, std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::expected<std::string, std::string> xdotool(std::vector<std::string> args) {
        // The list is taken by value, so putting the program name in front of it leaves the
        // caller's arguments alone.
        args.insert(args.begin(), "xdotool");
        return testing::run_x_client(*server, args);
    }

    CaptureDevice device{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0};
    std::unique_ptr<Painter> painter;
    std::unique_ptr<X11CaptureBackend> backend;
};

TEST_F(X11CaptureFixture, APaintedColourIsReadBackAndAStaticWindowProducesNoFrames) {
    const auto window = painter->window(320, 240, 40, 30);
    painter->fill(window, 0xC81E3C, 0, 0, 320, 240);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    const auto* first = next_frame(**capture, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 320u);
    EXPECT_EQ(first->height, 240u);
    EXPECT_THAT(pixel(*first, 10, 10), IsRgb(0xC8, 0x1E, 0x3C));
    // Copied now because take_latest_frame is called again below, and `first` points into what
    // that call hands out.
    const auto sequence = first->sequence;

    // Nothing changes: no frame comes, however long the pacer waits.
    EXPECT_FALSE((*capture)->frame_event().wait_for(300ms));
    // The same slot comes back, and the count of accepted frames shows that none was taken in and
    // dropped unseen either.
    EXPECT_EQ((*capture)->take_latest_frame().sequence, sequence);
    EXPECT_EQ((*capture)->shared().statistics().frames_accepted, 1u);

    // The patch covers 100 to 119 in both directions, so (105, 105) lies in it and (10, 10) does
    // not. Checking both shows that a small change still yields the whole picture, with the old
    // colour around it.
    painter->fill(window, 0x10E020, 100, 100, 20, 20);
    const auto* changed = next_frame(**capture, sequence);
    ASSERT_NE(changed, nullptr);
    EXPECT_THAT(pixel(*changed, 105, 105), IsRgb(0x10, 0xE0, 0x20));
    EXPECT_THAT(pixel(*changed, 10, 10), IsRgb(0xC8, 0x1E, 0x3C));

    // The picture converts to NV12 as it is, with the pacer's converter.
    Nv12Converter converter(device);
    EXPECT_THAT(converter.convert(*changed, 320, 240), HoldsValue());
}

TEST_F(X11CaptureFixture, TheMouseCursorIsDrawnIntoTheFrame) {
    const auto window = painter->window(400, 400, 760, 340);
    painter->fill(window, 0x00FF00, 0, 0, 400, 400);
    // The window starts at (760, 340), so root position (960, 540) is (200, 200) inside it. The
    // pointer has to be there before the capture starts, as only the first frame is examined.
    xcb_warp_pointer(painter->connection(), XCB_NONE, painter->root(), 0, 0, 0, 0, 960,
                     540);  // over its middle
    painter->sync();
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    const auto* frame = next_frame(**capture, 0);
    ASSERT_NE(frame, nullptr);
    int cursor_pixels = 0;
    // Scans the 60 by 60 square around (200, 200) and counts what is no longer pure green. The
    // cursor's shape and colours are left open; one differing pixel is enough.
    for (std::uint32_t y = 170; y < 230; ++y) {
        for (std::uint32_t x = 170; x < 230; ++x) {
            const auto p = pixel(*frame, x, y);
            cursor_pixels += !(p.r == 0 && p.g == 0xFF && p.b == 0);
        }
    }
    EXPECT_GT(cursor_pixels, 0);
    // Far from the pointer, the green must be untouched, so the pixels counted above cannot come
    // from a picture that is wrong throughout.
    EXPECT_THAT(pixel(*frame, 10, 10), IsRgb(0, 0xFF, 0));
}

// A window repainted as fast as the server takes it is grabbed no more often than the least interval
// allows: grabs start at least an interval apart, so that a second of repainting gives at most one grab an
// interval (and one at the start). The session is watched without the drain, whose gate would hide extra
// grabs.
TEST_F(X11CaptureFixture, AWindowRepaintedFasterThanTheIntervalIsGrabbedOnceAnInterval) {
    constexpr auto kInterval = 50ms;
    const auto window = painter->window(64, 64, 600, 600);
    // Opened straight from the backend, without a CaptureHandle, so size and interval are set by
    // hand before the start.
    auto opened = backend->open({CaptureTargetKind::Window, window}, device.device);
    ASSERT_THAT(opened, HoldsValue());
    CaptureSession& session = **opened;
    ASSERT_THAT(session.recreate({64, 64}), HoldsValue());
    ASSERT_THAT(session.set_min_update_interval(kInterval), HoldsValue());
    // Atomic because the callback may run on another thread while this one paints.
    std::atomic<int> grabs{0};
    const auto began = std::chrono::steady_clock::now();
    ASSERT_THAT(session.start({.frame_arrived =
                                   [&] {
                                       // Counts notifications, then takes and closes the waiting
                                       // frames so that they do not pile up in the session. The
                                       // callback refers to locals of this test, so delivery is
                                       // stopped and the session closed before they go.
                                       ++grabs;
                                       while (auto frame = session.try_get_next_frame()) close_frame(frame);
                                   }}),
                HoldsValue());
    int paints = 0;
    // The colour alternates between red and blue, so each fill really changes the picture.
    for (const auto until = began + 1s; std::chrono::steady_clock::now() < until; ++paints)
        painter->fill(window, paints % 2 ? 0xFF0000 : 0x0000FF, 0, 0, 64, 64);
    session.stop_delivery();
    // Read after delivery has stopped, so the span covers the grabs that were counted, including
    // late ones.
    const auto elapsed = std::chrono::steady_clock::now() - began;
    session.close();
    // The division drops the remainder and the one added is the grab at the start: 1020 ms / 50 ms
    // gives 20, so 21 grabs are allowed, at 0, 50, ... 1000 ms.
    const int allowed = static_cast<int>(elapsed / kInterval) + 1;
    EXPECT_LE(grabs.load(), allowed) << paints << " paints in " << elapsed / 1ms << " ms";
    EXPECT_GE(grabs.load(), 3) << "the repainted window was hardly grabbed";
    // Without this, the upper bound could hold merely because painting was slow. With 21 grabs
    // allowed, more than 84 paints are needed.
    EXPECT_GT(paints, 4 * allowed) << "the window was not repainted faster than the interval";
}

TEST_F(X11CaptureFixture, ACursorThatOnlyMovesProducesNoFrame) {
    QM_REQUIRE_FACILITY("xdotool", testing::program_available("xdotool"), qm::testing::package("xdotool"));
    const auto window = painter->window(400, 400, 1400, 100);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    const auto* first = next_frame(**capture, 0);
    ASSERT_NE(first, nullptr);
    const auto sequence = first->sequence;
    // The target is inside the window, at (100, 100) of it, so the pointer is over the captured
    // area and still no new frame may come.
    ASSERT_THAT(xdotool({"mousemove", "1500", "200"}), HoldsValue());
    EXPECT_EQ(next_frame(**capture, sequence, {}, 300ms), nullptr);
}

TEST_F(X11CaptureFixture, AResizedWindowKeepsCapturingAtItsNewSize) {
    QM_REQUIRE_FACILITY("xdotool", testing::program_available("xdotool"), qm::testing::package("xdotool"));
    const auto window = painter->window(1920, 1080);
    painter->fill(window, 0x2040FF, 0, 0, 1920, 1080);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    const auto* first = next_frame(**capture, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, 1920u);

    ASSERT_THAT(xdotool({"windowsize", std::to_string(window), "1280", "720"}), HoldsValue());
    painter->fill(window, 0xFF8000, 0, 0, 1280, 720);
    // Frames of the old size may still arrive after the resize, so the predicate passes over them
    // until one measures 1280 by 720.
    const auto* smaller = next_frame(**capture, first->sequence,
                                     [](const FrameSlot& s) { return s.width == 1280 && s.height == 720; });
    ASSERT_NE(smaller, nullptr);
    const auto sequence = smaller->sequence;
    painter->fill(window, 0x00FF00, 0, 0, 64, 64);
    // Byte 1 is the green channel of pixel (0, 0). The orange fill leaves 0x80 there and the first
    // blue one 0x40, so 0xFF can only come from the green patch, and the frame was grabbed after
    // it.
    const auto* later = next_frame(**capture, sequence, [](const FrameSlot& s) {
        return s.texture->plane(0)[1] == 0xFF;  // green at (0, 0)
    });
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->width, 1280u);
    EXPECT_EQ(later->height, 720u);
    EXPECT_EQ(later->kind, SlotKind::Borrowed);
    // Outside the 64 by 64 patch, so the orange painted after the resize must have survived.
    EXPECT_THAT(pixel(*later, 1000, 600), IsRgb(0xFF, 0x80, 0x00));
    EXPECT_EQ((*capture)->shared().first_error(), std::nullopt);
}

TEST_F(X11CaptureFixture, ADestroyedWindowIsGoneNotMinimised) {
    // The window belongs to a connection of its own, apart from the fixture's painter.
    Painter owner(server->display());
    const auto window = owner.window(200, 200, 500, 100);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    ASSERT_NE(next_frame(**capture, 0), nullptr);
    owner.destroy(window);
    // Asked before or after the worker has read the destroy notice, the answer is the same.
    EXPECT_FALSE((*capture)->source().minimised());
    // Closing is noticed asynchronously, hence the polling. Afterwards minimised() must still say
    // no, or a window that is gone would look like one that may come back.
    EXPECT_TRUE(eventually([&] { return (*capture)->shared().closed(); }));
    EXPECT_FALSE((*capture)->source().minimised());
    (*capture)->stop();
}

TEST_F(X11CaptureFixture, AKilledWindowClosesTheCapture) {
    QM_REQUIRE_FACILITY("xdotool", testing::program_available("xdotool"), qm::testing::package("xdotool"));
    Painter owner(server->display());
    const auto window = owner.window(200, 200, 500, 100);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    ASSERT_NE(next_frame(**capture, 0), nullptr);
    // windowkill cuts off the client that owns the window, not just the window. That is why a
    // separate Painter owns it: the fixture's own connection must survive.
    ASSERT_THAT(xdotool({"windowkill", std::to_string(window)}), HoldsValue());
    EXPECT_TRUE(eventually([&] { return (*capture)->shared().closed(); }));
    // A window that disappears is an ordinary end: the capture is closed but no error is recorded.
    EXPECT_EQ((*capture)->shared().first_error(), std::nullopt);
    (*capture)->stop();
}

TEST_F(X11CaptureFixture, AWindowGrownPast8192PixelsEndsTheCapture) {
    const auto window = painter->window(400, 300);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    ASSERT_NE(next_frame(**capture, 0), nullptr);
    // Only the width passes the limit of 8192; the height stays at 300, so one side is enough to
    // end the capture. Unlike a vanished window, this is reported as an error.
    painter->resize(window, 9000, 300);
    painter->fill(window, 0xFFFFFF, 0, 0, 9000, 300);
    EXPECT_TRUE(eventually([&] { return (*capture)->shared().first_error().has_value(); }));
    EXPECT_EQ((*capture)->shared().first_error(),
              MediaError::not_supported("capture larger than 8192 pixels"));
}

TEST_F(X11CaptureFixture, AnUnmappedWindowPublishesNothingUntilMappedAgain) {
    const auto window = painter->window(300, 200, 600, 600);
    painter->fill(window, 0x808080, 0, 0, 300, 200);
    auto capture = start({CaptureTargetKind::Window, window});
    ASSERT_THAT(capture, HoldsValue());
    const auto* first = next_frame(**capture, 0);
    ASSERT_NE(first, nullptr);
    const auto sequence = first->sequence;

    xcb_unmap_window(painter->connection(), window);
    painter->sync();
    // X discards drawing into an unmapped window, so this red must never turn up in a frame.
    painter->fill(window, 0xFF0000, 0, 0, 300, 200);
    EXPECT_EQ(next_frame(**capture, sequence, {}, 300ms), nullptr);

    xcb_map_window(painter->connection(), window);
    painter->sync();
    painter->fill(window, 0x0000FF, 0, 0, 300, 200);
    // Byte 0 is the blue channel: 0x80 in the grey fill, 0 in the red and 0xFF only in the last
    // one. A frame grabbed between mapping and painting is passed over.
    const auto* restored = next_frame(**capture, sequence, [](const FrameSlot& s) {
        return s.texture->plane(0)[0] == 0xFF;  // blue
    });
    ASSERT_NE(restored, nullptr);
    // Also shows that the nullptr during the unmapped phase was a pause and not a failed capture.
    EXPECT_EQ((*capture)->shared().first_error(), std::nullopt);
}

TEST_F(X11CaptureFixture, SourcesThatCannotBeCapturedAreRefused) {
    // The last argument gives the window this process's own id, and that is what gets it refused.
    const auto own = painter->window(50, 50, 0, 0, static_cast<std::uint32_t>(::getpid()));
    EXPECT_THAT(start({CaptureTargetKind::Window, own}),
                HoldsError(MediaError::invalid_config("Quillmere can't stream its own windows")));
    // Three ways to name nothing: an id whose window has been destroyed, the id 0, and an atom
    // that exists but names no monitor. They share one error.
    const auto vanished = painter->window(50, 50);
    painter->destroy(vanished);
    EXPECT_THAT(start({CaptureTargetKind::Window, vanished}), HoldsError(MediaError::source_not_found()));
    EXPECT_THAT(start({CaptureTargetKind::Window, 0}), HoldsError(MediaError::source_not_found()));
    EXPECT_THAT(start({CaptureTargetKind::Display, painter->atom("QM_NO_SUCH_MONITOR")}),
                HoldsError(MediaError::source_not_found()));
    EXPECT_THAT(X11CaptureBackend::connect(":65000"),
                HoldsError(MediaError::not_supported("Windows.Graphics.Capture")));
}

TEST_F(X11CaptureFixture, AMonitorIsCapturedUntilItLeavesTheRandrList) {
    // The geometry is pixels/millimetres for each side, then the offset: 640 by 480 pixels at
    // (1200, 500). "none" ties the monitor to no output.
    ASSERT_THAT(testing::run_x_client(
                    *server, {"xrandr", "--setmonitor", "QMTEST", "640/100x480/100+1200+500", "none"}),
                HoldsValue());
    // RandR names monitors by atom, and the value of that atom is the id a display target takes.
    const auto monitor = painter->atom("QMTEST");
    const auto window = painter->window(100, 100, 1300, 600);
    painter->fill(window, 0x3366CC, 0, 0, 100, 100);
    auto capture = start({CaptureTargetKind::Display, monitor});
    ASSERT_THAT(capture, HoldsValue());
    const auto* frame = next_frame(**capture, 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    // The window is at (1300, 600) on the root, 100 pixels right of and below the monitor's
    // origin, so (150, 150) in the frame is (50, 50) in the window.
    EXPECT_THAT(pixel(*frame, 150, 150), IsRgb(0x33, 0x66, 0xCC));  // the window at (100, 100) inside it

    // The adapter walk sees the same monitors and finds the window's.
    EXPECT_THAT(backend->monitors(), ::testing::Contains(monitor));
    // The device directory does not exist, so no graphics card can be found and the monitor has to
    // resolve to the CPU adapter.
    LinuxAdapters adapters(LinuxAdapterOptions{
        .dev_dri = "/nonexistent",
        .monitors = [&] { return backend->monitors(); },
        .monitor_of_window = [&](std::uint64_t w) { return backend->monitor_of_window(w); }});
    EXPECT_EQ(adapter_for_source(adapters, CaptureTargetKind::Display, monitor), kCpuAdapterLuid);
    EXPECT_TRUE(backend->monitor_of_window(window).has_value());
    EXPECT_EQ(backend->refresh_periods({CaptureTargetKind::Window, window}).monitor,
              0.0);  // Xvfb has no timings

    // Ends the capture through the monitor list alone, as the window and the server stay. It also
    // removes the monitor from the shared server.
    ASSERT_THAT(testing::run_x_client(*server, {"xrandr", "--delmonitor", "QMTEST"}), HoldsValue());
    EXPECT_TRUE(eventually([&] { return (*capture)->shared().closed(); }));
}

TEST_F(X11CaptureFixture, AnExcludedWindowIsBlackInADisplayCaptureAndOnlyThere) {
    ASSERT_THAT(testing::run_x_client(*server, {"xrandr", "--setmonitor", "QMEXCL", "400/100x300/100+0+0", "none"}),
                HoldsValue());
    const auto monitor = painter->atom("QMEXCL");
    const auto kept = painter->window(100, 100, 20, 20);
    const auto excluded = painter->window(100, 100, 200, 100);
    painter->fill(kept, 0x3366CC, 0, 0, 100, 100);
    painter->fill(excluded, 0xC81E3C, 0, 0, 100, 100);
    // Excluded before the start, so the very first frame must already be black there. The call
    // names no capture or backend, so the exclusion is not bound to this test and is taken back at
    // the end.
    exclude_window(static_cast<std::uint32_t>(excluded));
    auto capture = start({CaptureTargetKind::Display, monitor});
    ASSERT_THAT(capture, HoldsValue());
    const auto* frame = next_frame(**capture, 0);
    ASSERT_NE(frame, nullptr);
    // The monitor begins at (0, 0), so frame and root positions agree: (50, 50) is in the kept
    // window, which spans 20 to 119, and (250, 150) in the excluded one.
    EXPECT_THAT(pixel(*frame, 50, 50), IsRgb(0x33, 0x66, 0xCC));
    EXPECT_THAT(pixel(*frame, 250, 150), IsRgb(0, 0, 0));

    // Another recorder still sees it: X11 cannot keep it from them.
    QM_REQUIRE_FACILITY("ffmpeg", testing::program_available("ffmpeg"), ::qm::testing::package("ffmpeg"));
    // Grabs the single root pixel at (250, 150) as raw rgb24, which makes exactly three bytes with
    // red first.
    auto grabbed = testing::run_x_client(
        *server, {"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1x1", "-i", server->display() + "+250,150",
                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_THAT(grabbed, HoldsValue());
    ASSERT_EQ(grabbed->size(), 3u);
    // Where char is signed, 0xC8 would read as -56, hence the cast before comparing.
    EXPECT_EQ(static_cast<unsigned char>((*grabbed)[0]), 0xC8);
    include_window(static_cast<std::uint32_t>(excluded));
    ASSERT_THAT(testing::run_x_client(*server, {"xrandr", "--delmonitor", "QMEXCL"}), HoldsValue());
}

TEST(X11CaptureManaged, AManagedWindowIsCapturedAndPausesWhileMinimised) {
    QM_REQUIRE_FACILITY("xdotool", testing::program_available("xdotool"), qm::testing::package("xdotool"));
    QM_START_X_SERVER(x, {.width = 1280, .height = 720, .window_manager = true});
    // A client window that the window manager frames and can minimise (not override-redirect).
    Painter painter(x->display());
    auto* c = painter.connection();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t background = 0x000000;
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
    xcb_map_window(c, window);
    painter.sync();
    // The manager decides when the window is mapped, so a sync with the server is not enough.
    // Painting has to wait until the window is viewable, or the fill would be lost.
    ASSERT_TRUE(X11CaptureFixture::eventually([&] {  // the manager has framed and mapped it
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // xcb allocates the reply with malloc and leaves it to the caller. It is null when the
        // request failed, which free accepts.
        std::free(attributes);
        return viewable;
    }));
    painter.fill(window, 0xAA5500, 0, 0, 320, 200);

    auto backend = X11CaptureBackend::connect(x->display());
    ASSERT_THAT(backend, HoldsValue());
    auto capture = CaptureHandle::start(**backend, {CaptureTargetKind::Window, window},
                                        CaptureDevice{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0},
                                        std::chrono::steady_clock::now());
    ASSERT_THAT(capture, HoldsValue());
    // The same loop as next_frame, for a test without the fixture, returning the sequence instead
    // of the slot. It does not stop early on an error or a close, so those show up as nullopt once
    // the limit has passed.
    const auto wait_for = [&](std::uint64_t after,
                              std::chrono::milliseconds limit) -> std::optional<std::uint64_t> {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            (*capture)->frame_event().wait_for(10ms);
            const auto due = (*capture)->shared().deferred_due_us();
            if (due != kNoDeferredDue && (*capture)->shared().now_us() >= due) (*capture)->drain();
            const auto& slot = (*capture)->take_latest_frame();
            if (slot.kind != SlotKind::Empty && slot.sequence > after) return slot.sequence;
        }
        return std::nullopt;
    };
    const auto first = wait_for(0, 3s);
    ASSERT_TRUE(first);
    ASSERT_THAT(testing::run_x_client(*x, {"xdotool", "windowminimize", "--sync", std::to_string(window)}),
                HoldsValue());
    // The capture may learn of the change later than xdotool does, so its answer is polled before
    // the next paint.
    ASSERT_TRUE(X11CaptureFixture::eventually([&] { return (*capture)->source().minimised(); }));
    painter.fill(window, 0x0055AA, 0, 0, 320, 200);
    EXPECT_EQ(wait_for(*first, 300ms), std::nullopt);
    ASSERT_THAT(testing::run_x_client(*x, {"xdotool", "windowmap", "--sync", std::to_string(window)}),
                HoldsValue());
    painter.fill(window, 0x00AA55, 0, 0, 320, 200);
    // Compared with the sequence from before the minimising, which still counts because nothing
    // was published in between.
    EXPECT_TRUE(wait_for(*first, 3s));
    EXPECT_EQ((*capture)->shared().first_error(), std::nullopt);
}

TEST(X11RefreshPeriod, ModesGiveTheirRefreshPeriodIn100nsUnits) {
    struct Case {
        const char* name;
        std::uint32_t clock;
        std::uint16_t htotal, vtotal;
        std::uint32_t flags;
        // In units of 100 ns: pixels in a whole scan divided by the pixel clock, times 10,000,000.
        // 0.0 means that no usable period is known.
        double period;
    };
    // 2200 * 1125 pixels at 148.5 MHz is 60 Hz, or 166,666.7 units. The 144 Hz mode really comes
    // to about 142.7 Hz, so its period follows from the timings, not the label. Interlacing gives
    // two fields a frame, so 30 frames count as 60 Hz; double scan draws each line twice, so 525
    // lines count as 1050. The last mode takes 10 s a scan and yields 0.0.
    const Case cases[] = {
        {"1080p at 60 Hz", 148'500'000, 2200, 1125, 0, 10'000'000.0 / 60},
        {"1440p at 144 Hz", 592'000'000, 2720, 1525, 0, 10'000'000.0 * 2720 * 1525 / 592'000'000},
        {"interlaced 1080i at 30 frames", 74'250'000, 2200, 1125, XCB_RANDR_MODE_FLAG_INTERLACE,
         10'000'000.0 / 60},
        {"double scan", 25'175'000, 800, 525, XCB_RANDR_MODE_FLAG_DOUBLE_SCAN,
         10'000'000.0 * 800 * 1050 / 25'175'000},
        {"no timings (Xvfb)", 0, 0, 0, 0, 0.0},
        {"below 2 Hz", 1000, 100, 100, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(refresh_period_of_mode(c.clock, c.htotal, c.vtotal, c.flags), c.period, 1e-6);
    }
}

TEST(X11CaptureDepth, PixelsOfFewerThan24BitsAreRefusedRatherThanMisread) {
    QM_START_X_SERVER(x, {.width = 640, .height = 480, .depth = 16});
    Painter painter(x->display());
    const auto window = painter.window(100, 100);
    auto backend = X11CaptureBackend::connect(x->display());
    ASSERT_THAT(backend, HoldsValue());
    const CaptureDevice device{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0};
    // Window and display targets must both give this same error, so the depth is refused whichever
    // way the source is chosen.
    const auto refused = MediaError::not_supported("capture of fewer than 24 bits a pixel");
    EXPECT_THAT(CaptureHandle::start(**backend, {CaptureTargetKind::Window, window}, device,
                                     std::chrono::steady_clock::now()),
                HoldsError(refused));
    EXPECT_THAT(CaptureHandle::start(**backend, {CaptureTargetKind::Display, painter.atom("screen")}, device,
                                     std::chrono::steady_clock::now()),
                HoldsError(refused));
}

TEST(X11CaptureServerLoss, AServerThatGoesAwayEndsTheCaptureWithAnError) {
    QM_START_X_SERVER(x, {.width = 640, .height = 480});
    auto painter = std::make_unique<Painter>(x->display());
    const auto window = painter->window(100, 100);
    auto backend = X11CaptureBackend::connect(x->display());
    ASSERT_THAT(backend, HoldsValue());
    auto capture = CaptureHandle::start(**backend, {CaptureTargetKind::Window, window},
                                        CaptureDevice{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0},
                                        std::chrono::steady_clock::now());
    ASSERT_THAT(capture, HoldsValue());
    ::kill(x->server_pid(), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Also leaves at the deadline, in which case first_error is still empty and the comparison
    // below fails instead of the test hanging.
    while (!(*capture)->shared().first_error() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ((*capture)->shared().first_error(), MediaError::hresult("X connection", hresult::kFail));
    const auto before_stop = std::chrono::steady_clock::now();
    // Resets the unique_ptr inside the expected, which destroys the handle. With the server dead,
    // that must not wait for a reply that can no longer come.
    capture->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 1s);
}

}  // namespace
}  // namespace qm::media
