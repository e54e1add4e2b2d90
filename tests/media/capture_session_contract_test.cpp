// The stop rule every capture source keeps, run against the X11 back end on Xvfb and the scripted source the
// pipeline tests use: `stop_delivery` waits for a handler running on the source's delivering thread, no
// handler starts once it has returned, and a capture dropped while frames arrive frees nothing a handler
// still uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "capture_support/painter.hpp"
#include "fakes/scripted_source.hpp"
#include "media/capture_clock.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/linux/x11_capture.hpp"
#include "media/support/x_server.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsValue;

// A source under test and something that makes it deliver frames from a thread other than the test's.
class SourceHarness {
  public:
    virtual ~SourceHarness() = default;
    virtual CaptureBackend& backend() = 0;
    virtual CaptureTarget target() = 0;
    // Starts or stops changing the picture (the scripted source: delivering) on a thread of the harness's.
    virtual void start_changes() = 0;
    virtual void stop_changes() = 0;
};

class ScriptedHarness final : public SourceHarness {
  public:
    ScriptedHarness() { backend_.script->size = {64, 64}; }
    ~ScriptedHarness() override { stop_changes(); }
    CaptureBackend& backend() override { return backend_; }
    CaptureTarget target() override { return {CaptureTargetKind::Window, 1}; }
    void start_changes() override {
        changer_ = std::jthread([script = backend_.script](std::stop_token stop) {
            while (!stop.stop_requested()) {
                script->deliver(monotonic_stamp_100ns());
                std::this_thread::sleep_for(200us);
            }
        });
    }
    void stop_changes() override {
        if (changer_.joinable()) {
            changer_.request_stop();
            changer_.join();
        }
    }

  private:
    testing::ScriptedBackend backend_;
    std::jthread changer_;
};

class X11Harness final : public SourceHarness {
  public:
    static inline std::unique_ptr<testing::XServer> server;

    X11Harness() {
        if (!server) {
            auto started = testing::XServer::start({.width = 640, .height = 480});
            if (started) server = std::move(*started);
        }
        if (!server) return;
        painter_ = std::make_unique<testing::Painter>(server->display());
        if (!painter_->ok()) return;
        auto connected = X11CaptureBackend::connect(server->display());
        if (!connected) return;
        backend_ = std::move(*connected);
        window_ = painter_->window(64, 64);
    }
    ~X11Harness() override {
        stop_changes();
        if (painter_ && window_) painter_->destroy(window_);
    }
    bool ok() const { return backend_ != nullptr; }
    CaptureBackend& backend() override { return *backend_; }
    CaptureTarget target() override { return {CaptureTargetKind::Window, window_}; }
    void start_changes() override {
        changer_ = std::jthread([this](std::stop_token stop) {
            for (std::uint32_t colour = 1; !stop.stop_requested(); ++colour) {
                painter_->fill(window_, colour * 0x010203, 0, 0, 64, 64);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stop_changes() override {
        if (changer_.joinable()) {
            changer_.request_stop();
            changer_.join();
        }
    }

  private:
    std::unique_ptr<testing::Painter> painter_;
    std::unique_ptr<X11CaptureBackend> backend_;
    xcb_window_t window_{0};
    std::jthread changer_;
};

using HarnessFactory = std::unique_ptr<SourceHarness> (*)();

struct CaptureSessionContract : ::testing::TestWithParam<HarnessFactory> {
    std::unique_ptr<SourceHarness> harness;
    std::shared_ptr<ImageDevice> device = std::make_shared<CpuDevice>();

    void SetUp() override {
        harness = GetParam()();
        ASSERT_TRUE(harness) << "Xvfb could not be started (run scripts/install-deps)";
    }
};

TEST_P(CaptureSessionContract, StopDeliveryWaitsForARunningHandlerAndNoneStartsAfterIt) {
    auto opened = harness->backend().open(harness->target(), device);
    ASSERT_THAT(opened, HoldsValue());
    CaptureSession& source = **opened;
    ASSERT_THAT(source.recreate({64, 64}), HoldsValue());
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::latch entered(1);
    CaptureSession::Handlers handlers;
    handlers.frame_arrived = [&] {
        inside = true;
        while (FramePtr frame = source.try_get_next_frame()) close_frame(frame);
        if (calls.fetch_add(1) == 0) {
            entered.count_down();
            std::this_thread::sleep_for(100ms);  // still running when the test thread stops delivery
        }
        inside = false;
    };
    handlers.closed = [] {};
    handlers.failed = [](MediaError) {};
    ASSERT_THAT(source.start(std::move(handlers)), HoldsValue());
    harness->start_changes();
    entered.wait();

    source.stop_delivery();
    EXPECT_FALSE(inside.load());
    const int seen = calls.load();
    std::this_thread::sleep_for(30ms);  // the picture goes on changing
    EXPECT_EQ(calls.load(), seen);
    harness->stop_changes();
    source.close();
}

TEST_P(CaptureSessionContract, ACaptureDroppedWhileFramesArriveFreesNothingAHandlerStillUses) {
    // Each drop lands at a different point of a drain on the delivering thread; the sanitizers see any use
    // of the capture's shared state after it is freed.
    harness->start_changes();
    for (int i = 0; i < 40; ++i) {
        auto capture = CaptureHandle::start(harness->backend(), harness->target(),
                                            CaptureDevice{device, kCpuAdapterLuid, 0}, std::chrono::steady_clock::now());
        ASSERT_THAT(capture, HoldsValue());
        (*capture)->shared().set_min_interval_us(0);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (i % 10)));
        (*capture)->take_latest_frame();
    }
    harness->stop_changes();
}

const HarnessFactory kHarnesses[] = {
    [] { return std::unique_ptr<SourceHarness>(std::make_unique<ScriptedHarness>()); },
    [] {
        auto x11 = std::make_unique<X11Harness>();
        return x11->ok() ? std::unique_ptr<SourceHarness>(std::move(x11)) : nullptr;
    },
};

INSTANTIATE_TEST_SUITE_P(Sources, CaptureSessionContract, ::testing::ValuesIn(kHarnesses),
                         [](const auto& info) { return std::string(info.index == 0 ? "Scripted" : "X11"); });

}  // namespace
}  // namespace qm::media
