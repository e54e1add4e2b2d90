// The shared-memory present under Xvfb: what the window shows afterwards, read back with GetImage, the
// completion that allows the next present, buffers past the system's segment limit, and a server that goes
// away.
#include "media/linux/shm_present.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "media/support/x_server.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;

struct TestWindow {
    explicit TestWindow(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, id);
        xcb_flush(c);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the map is done
    }
    ~TestWindow() { xcb_disconnect(c); }
    // The window's pixel (x, y) as B, G, R.
    std::array<std::uint8_t, 3> pixel(int x, int y) {
        auto* image =
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, static_cast<std::int16_t>(x),
                                              static_cast<std::int16_t>(y), 1, 1, ~0U),
                                nullptr);
        std::array<std::uint8_t, 3> out{};
        if (image) {
            const std::uint8_t* data = xcb_get_image_data(image);
            out = {data[0], data[1], data[2]};
            std::free(image);
        }
        return out;
    }
    xcb_connection_t* c;
    xcb_window_t id;
};

void fill(const BgraTarget& target, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (std::uint32_t y = 0; y < target.height; ++y) {
        for (std::uint32_t x = 0; x < target.width; ++x) {
            std::uint8_t* p = target.pixels + std::size_t{y} * target.stride + std::size_t{x} * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
}

// Within 10 s: the server's first put into fresh memory waits for its pages, which takes long under load.
bool completed(ShmPresenter& presenter) {
    for (int i = 0; i < 2000; ++i) {
        auto ready = presenter.can_present();
        if (ready && *ready) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(ShmPresentTest, ThePresentedBufferIsWhatTheWindowShowsAndItsCompletionAllowsTheNext) {
    QM_START_X_SERVER(x);
    TestWindow window(x->display());
    auto presenter = ShmPresenter::open(x->display(), window.id, 320, 240);
    ASSERT_TRUE(presenter) << to_string(presenter.error());
    fill(*(*presenter)->back_buffer(), 200, 100, 50);
    ASSERT_TRUE((*presenter)->present());
    EXPECT_TRUE(completed(**presenter)) << "the completion event came";
    EXPECT_EQ(window.pixel(10, 10), (std::array<std::uint8_t, 3>{200, 100, 50}));
    const BgraTarget second = *(*presenter)->back_buffer();
    fill(second, 10, 20, 30);
    ASSERT_TRUE((*presenter)->present());
    ASSERT_TRUE(completed(**presenter));
    EXPECT_EQ(window.pixel(300, 200), (std::array<std::uint8_t, 3>{10, 20, 30}));
    EXPECT_NE((*presenter)->back_buffer()->pixels, second.pixels) << "two buffers, in turn";
    ASSERT_TRUE((*presenter)->resize(0, 0));
    EXPECT_EQ((*presenter)->back_buffer()->width, 320u) << "a 0 × 0 client keeps the buffers";
    ASSERT_TRUE((*presenter)->resize(100, 50));
    EXPECT_EQ((*presenter)->back_buffer()->width, 100u);
    ASSERT_TRUE((*presenter)->resize(16385, 50));
    EXPECT_EQ((*presenter)->back_buffer()->width, 100u) << "past 16384 a side: kept";
    ASSERT_TRUE((*presenter)->resize(16384, 1));
    EXPECT_EQ((*presenter)->back_buffer()->width, 16384u);
    EXPECT_EQ((*presenter)->back_buffer()->height, 1u);
}

// This thread, and what it starts (an X server) or connects, in an IPC namespace of its own in which a
// shared-memory segment may be at most `limit` bytes; back in its own namespace at the end. Needs root, as
// the suites run.
class SegmentLimit {
  public:
    explicit SegmentLimit(std::size_t limit) {
        own_ = ::open("/proc/thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
        if (own_ < 0 || ::unshare(CLONE_NEWIPC) != 0) {
            error_ = std::string("unshare(CLONE_NEWIPC): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        std::ofstream shmmax("/proc/sys/kernel/shmmax");
        shmmax << limit;
        shmmax.close();
        if (!shmmax) error_ = "writing /proc/sys/kernel/shmmax failed";
    }
    ~SegmentLimit() {
        if (entered_) (void)::setns(own_, CLONE_NEWIPC);
        if (own_ >= 0) ::close(own_);
    }
    SegmentLimit(const SegmentLimit&) = delete;
    SegmentLimit& operator=(const SegmentLimit&) = delete;
    // Empty when the limit holds.
    const std::string& error() const { return error_; }

  private:
    int own_{-1};
    bool entered_{false};
    std::string error_;
};

// The new buffers do not fit under the limit: the old ones are gone, nothing is put until a resize
// succeeds, and that may be to the size before.
TEST(ShmPresentTest, BuffersPastTheSegmentLimitLeaveNoTargetUntilAResizeSucceeds) {
    const SegmentLimit limit(4 << 20);  // 640 × 360 × 2 buffers take 1.8 MB, 1280 × 720 × 2 take 7.4 MB
    ASSERT_EQ(limit.error(), "");
    QM_START_X_SERVER(x);
    TestWindow window(x->display());
    auto presenter = ShmPresenter::open(x->display(), window.id, 640, 360);
    ASSERT_TRUE(presenter) << to_string(presenter.error());
    ShmPresenter& p = **presenter;
    EXPECT_THAT(p.resize(1280, 720),
                qm::testing::HoldsError(MediaError::hresult("shmget", hresult::from_os_error(EINVAL))));
    EXPECT_FALSE(p.has_target());
    EXPECT_FALSE(p.back_buffer());
    EXPECT_EQ(p.width(), 640u) << "the size of the buffers that went";
    EXPECT_THAT(p.present(),
                qm::testing::HoldsError(MediaError::hresult("xcb_shm_put_image", hresult::kPointer)));
    EXPECT_FALSE(p.resize(1280, 720)) << "the failed size is tried again, and fails again";
    ASSERT_TRUE(p.resize(640, 360)) << "the size before: there is no target to keep";
    ASSERT_TRUE(p.back_buffer());
    EXPECT_EQ(p.back_buffer()->width, 640u);
    fill(*p.back_buffer(), 30, 60, 90);
    ASSERT_TRUE(p.present());
    ASSERT_TRUE(completed(p));
    EXPECT_EQ(window.pixel(100, 100), (std::array<std::uint8_t, 3>{30, 60, 90}));
}

TEST(ShmPresentTest, APutIntoAWindowDestroyedUnderItDoesNotWaitForeverForItsCompletion) {
    QM_START_X_SERVER(x);
    TestWindow window(x->display());
    auto presenter = ShmPresenter::open(x->display(), window.id, 64, 64);
    ASSERT_TRUE(presenter);
    xcb_destroy_window(window.c, window.id);
    std::free(xcb_get_input_focus_reply(window.c, xcb_get_input_focus(window.c), nullptr));
    ASSERT_TRUE((*presenter)->present());
    EXPECT_TRUE(completed(**presenter)) << "the server's error for the put ends the wait";
}

TEST(ShmPresentTest, AServerThatGoesAwayIsADeviceLoss) {
    QM_START_X_SERVER(x);
    auto window = std::make_unique<TestWindow>(x->display());
    auto presenter = ShmPresenter::open(x->display(), window->id, 64, 64);
    ASSERT_TRUE(presenter);
    x.reset();
    std::optional<MediaError> error;
    for (int i = 0; i < 20 && !error; ++i) {
        if (auto sent = (*presenter)->present(); !sent) error = sent.error();
        if (auto ready = (*presenter)->can_present(); !ready) error = ready.error();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, MediaError::device_lost());
}

TEST(ShmPresentTest, NoDisplayIsAnOpenError) {
    auto presenter = ShmPresenter::open(":9875", 1, 64, 64);
    ASSERT_FALSE(presenter);
    EXPECT_EQ(presenter.error().kind, MediaErrorKind::Hresult);
}

}  // namespace
}  // namespace qm::media
