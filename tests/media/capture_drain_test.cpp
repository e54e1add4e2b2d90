// The capture's drain, gate and start/stop rules against a scripted source, on a virtual clock.
#include "media/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fakes/scripted_device.hpp"
#include "fakes/scripted_source.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::ScriptedBackend;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts a capture of a scripted 640x480 window on a virtual clock, so that each test decides when
// a frame arrives, which stamp it carries and when it falls due. Frames go in through `script()`
// and come out through `take()`; `script().ledger->open` lists the frames that have not been given
// back yet.
struct DrainFixture : ::testing::Test {
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    // Members are initialised in the order they are declared, so `clock` has to stay above this
    // one.
    rt::Instant epoch = clock->now();
    std::shared_ptr<testing::ScriptedDevice> device = std::make_shared<testing::ScriptedDevice>();
    ScriptedBackend backend;
    CadencePublication cadence_out;
    // Declared last so that it is destroyed first, while the back end and `cadence_out` it was
    // started with still exist.
    std::unique_ptr<CaptureHandle> capture;

    void SetUp() override {
        auto started = CaptureHandle::start(backend, {CaptureTargetKind::Window, 42}, CaptureDevice{device, 1, 0},
                                            epoch, clock, cadence_out);
        // A fatal failure in SetUp keeps the test body from running, so no test dereferences a
        // null `capture`.
        ASSERT_THAT(started, HoldsValue());
        capture = std::move(*started);
        // The due times expected below, such as 5000 and 15000, follow from this interval of 10
        // ms. Tests that need each delivery processed at once set it to 0.
        capture->shared().set_min_interval_us(10'000);
    }
    testing::ScriptedSource::Script& script() { return *backend.script; }
    // A stamp (100 ns) for the virtual clock's now.
    std::int64_t stamp_now() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count() / 100;
    }
    const FrameSlot& take() { return capture->take_latest_frame(); }
};

TEST_F(DrainFixture, StartCreatesThePoolAtTheItemSizeWithTheInitialInterval) {
    EXPECT_THAT(script().recreated, ElementsAre(ImageSize{640, 480}));
    // This is the interval the source was given at the start; the 10 ms set afterwards in SetUp
    // does not show here.
    EXPECT_EQ(script().min_interval, 7500us);
    EXPECT_EQ(take().kind, SlotKind::Empty);
}

TEST_F(DrainFixture, OnlyTheNewestOfSeveralQueuedFramesIsKeptAndPublished) {
    // `queue_frame` adds a frame without a callback, so the one `deliver` below finds three frames
    // in a single drain.
    script().queue_frame(stamp_now());
    script().queue_frame(stamp_now());
    const int newest = script().deliver(stamp_now());
    // Frames passed over within one drain count as skipped; superseded is the count for a frame
    // the gate was already holding.
    EXPECT_EQ(capture->shared().statistics().frames_skipped, 2u);
    EXPECT_THAT(script().ledger->open, ElementsAre(newest));
    EXPECT_TRUE(capture->frame_event().try_consume());
    const auto& slot = take();
    EXPECT_EQ(slot.kind, SlotKind::Borrowed);
    // The skipped frames use up no sequence number.
    EXPECT_EQ(slot.sequence, 1u);
    EXPECT_EQ(slot.width, 640u);
    EXPECT_EQ(slot.capture_us, 0u);  // stamped at the epoch
}

TEST_F(DrainFixture, AFrameTooSoonIsHeldUntilDueThenProcessedByThePacersDrain) {
    script().deliver(stamp_now());  // accepted at 0: next due at 5000 (half an interval after now)
    ASSERT_TRUE(capture->frame_event().try_consume());
    clock->advance(2ms);
    script().deliver(stamp_now());
    // At 2000 the frame is earlier than the due time of 5000, so it is kept back and the due time
    // is published for the pacer.
    EXPECT_EQ(capture->shared().deferred_due_us(), 5000u);
    EXPECT_TRUE(capture->frame_event().try_consume());  // the pacer is woken to drain when it is due
    EXPECT_EQ(take().sequence, 1u);

    clock->advance(3ms);
    // No new frame arrives at 5000, so this drain has to process the held one with nothing waiting
    // in the pool.
    capture->drain();
    EXPECT_EQ(capture->shared().deferred_due_us(), kNoDeferredDue);
    EXPECT_EQ(take().sequence, 2u);
    // The next due time advances by one interval from the last (15000), not from now.
    clock->advance(1ms);
    script().deliver(stamp_now());
    EXPECT_EQ(capture->shared().deferred_due_us(), 15000u);
}

TEST_F(DrainFixture, AHeldFrameIsSupersededByANewerOne) {
    script().deliver(stamp_now());
    clock->advance(2ms);
    const int replaced = script().deliver(stamp_now());
    clock->advance(1ms);
    const int newer = script().deliver(stamp_now());
    // The frame held since 2 ms is replaced at 3 ms, before it was due at 5 ms, and goes back to
    // the pool without ever being published.
    EXPECT_EQ(capture->shared().statistics().frames_superseded, 1u);
    EXPECT_THAT(script().ledger->open, ::testing::Not(::testing::Contains(replaced)));
    clock->advance(3ms);
    capture->drain();
    EXPECT_THAT(script().ledger->open, ::testing::Contains(newer));
    EXPECT_EQ(take().sequence, 2u);
}

TEST_F(DrainFixture, ShrinkingCopiesTheFirstSmallerFrameThenBorrowsAgain) {
    capture->shared().set_min_interval_us(0);
    script().size = {320, 200};
    const int first = script().deliver(stamp_now(), SourceSize{320, 200});  // still a 640x480 buffer
    // The pool is recreated at the smaller size, so the next frame fills its buffer and can be
    // borrowed without a copy.
    EXPECT_THAT(script().recreated, ElementsAre(ImageSize{640, 480}, ImageSize{320, 200}));
    const auto& copy = take();
    EXPECT_EQ(copy.kind, SlotKind::Owned);
    EXPECT_EQ(copy.texture->size(), (ImageSize{320, 200}));
    // The copy ran on the CPU: the pool buffer went back at once.
    EXPECT_THAT(script().ledger->open, ::testing::Not(::testing::Contains(first)));
    script().deliver(stamp_now());
    const auto& borrowed = take();
    EXPECT_EQ(borrowed.kind, SlotKind::Borrowed);
    EXPECT_EQ(borrowed.width, 320u);
}

TEST_F(DrainFixture, GrowingUsesTheFirstFrameAtTheOldSizeAndRecreatesThePool) {
    capture->shared().set_min_interval_us(0);
    // The content has outgrown the 640x480 buffer, so this frame is still published 640 wide; only
    // the next one, from the recreated pool, is 1280 wide.
    script().deliver(stamp_now(), SourceSize{1280, 960});
    EXPECT_THAT(script().recreated, ElementsAre(ImageSize{640, 480}, ImageSize{1280, 960}));
    const auto& slot = take();
    EXPECT_EQ(slot.kind, SlotKind::Borrowed);
    EXPECT_EQ(slot.width, 640u);
    script().deliver(stamp_now(), SourceSize{1280, 960});
    EXPECT_EQ(take().width, 1280u);
}

TEST_F(DrainFixture, FramesTooLargeEndTheCaptureWithTheFirstError) {
    capture->shared().set_min_interval_us(0);
    script().deliver(stamp_now(), SourceSize{9000, 480});
    const auto too_large = MediaError::not_supported("capture larger than 8192 pixels");
    EXPECT_EQ(capture->shared().first_error(), too_large);
    EXPECT_THAT(script().ledger->open, IsEmpty());
    // Later frames are not even taken from the pool.
    script().fail_recreate = MediaError::hresult("Recreate", hresult::kFail);
    // A size change would normally recreate the pool and run into the failure set above. The first
    // error stays because the drain no longer gets that far, and the frame left in the queue shows
    // it.
    script().deliver(stamp_now(), SourceSize{100, 100});
    EXPECT_EQ(capture->shared().first_error(), too_large);
    EXPECT_EQ(script().queue.size(), 1u);
}

TEST_F(DrainFixture, EmptyAndMinimisedFramesAreDroppedSilently) {
    capture->shared().set_min_interval_us(0);
    script().deliver(stamp_now(), SourceSize{0, 480});
    script().deliver(stamp_now(), SourceSize{-5, -5});
    script().minimised = true;
    // This frame has an ordinary size, so it is dropped for the window's state alone.
    script().deliver(stamp_now());
    EXPECT_EQ(take().kind, SlotKind::Empty);
    EXPECT_THAT(script().ledger->open, IsEmpty());
    EXPECT_EQ(capture->shared().first_error(), std::nullopt);
    script().minimised = false;
    script().deliver(stamp_now());
    // Dropped frames leave no gap: the first one accepted is number 1.
    EXPECT_EQ(take().sequence, 1u);
}

TEST_F(DrainFixture, ACallbackDuringAnotherDrainLeavesTheRunnerAFurtherPass) {
    capture->shared().set_min_interval_us(0);
    // The hook runs inside the first drain once the pool has run out, the moment at which a new
    // notification would be lost if the runner simply left.
    script().on_pool_empty = [&] {
        // A second FrameArrived while the first drain runs: it returns at once, neither draining nor
        // blocking, and its frame waits in the pool.
        std::thread other([&] { script().deliver(stamp_now()); });
        // Joining here would hang if the second callback waited for the drain that is running this
        // hook.
        other.join();
        EXPECT_EQ(script().queue.size(), 1u);
    };
    script().deliver(stamp_now());
    // The first drain made a further pass for the second notification.
    EXPECT_TRUE(script().queue.empty());
    EXPECT_EQ(capture->shared().statistics().frames_accepted, 2u);
    EXPECT_EQ(take().sequence, 2u);
}

TEST_F(DrainFixture, AFailureThatUnwindsTheDrainIsReportedAsAPanicOfTheCallback) {
    script().throw_on_next_frame = true;
    script().deliver(stamp_now());
    EXPECT_EQ(capture->shared().first_error(), MediaError::thread_panicked("wgc-callback"));
    script().throw_on_next_frame = false;
    script().deliver(stamp_now());  // nothing more is drained
    // One is the frame whose fetch threw, the other was delivered after the capture had ended.
    EXPECT_EQ(script().queue.size(), 2u);
    capture.reset();  // the stop still releases every frame
    EXPECT_THAT(script().ledger->open, IsEmpty());
}

TEST_F(DrainFixture, TheCadenceMeterSeesEveryDrainedFrame) {
    capture->shared().set_min_interval_us(0);
    const double period = 10'000'000.0 / 60;
    capture->shared().cadence().start(period, period);
    std::int64_t stamp = stamp_now();
    for (int i = 0; i < 100; ++i) {
        // Three frames a drain: all are recorded, though only the newest is processed.
        if (i % 3 == 2) {
            script().deliver(stamp);
        } else {
            script().queue_frame(stamp);
        }
        stamp += static_cast<std::int64_t>(period);
    }
    capture->shared().cadence().finish();
    // The last pass of the loop only queued its frame, so this drain hands the meter two stamps
    // after `finish`: the first publishes the result and the second is ignored, hence a count of
    // 1.
    script().deliver(stamp);
    EXPECT_EQ(cadence_out.count.load(), 1u);
    // This value encodes a loss of 0. Had only the processed frames been recorded, there would be
    // 33 stamps, too few for a result.
    EXPECT_EQ(cadence_out.result.load(), 10'000'000u);
}

TEST_F(DrainFixture, ClosingTheSourceAndStoppingReleaseEverything) {
    script().deliver(stamp_now());
    // The first frame now sits in the taken slot while the next one waits at the gate, so both
    // places have to give theirs back.
    take();
    clock->advance(2ms);
    script().deliver(stamp_now());  // held by the gate
    script().raise_closed();
    EXPECT_TRUE(capture->shared().closed());
    capture->stop();
    EXPECT_TRUE(script().closed);
    EXPECT_FALSE(script().is_delivering());
    capture.reset();
    EXPECT_THAT(script().ledger->open, IsEmpty());
}

TEST(CaptureStart, RefusesWhatCannotBeCaptured) {
    auto device = std::make_shared<testing::ScriptedDevice>();
    const CaptureDevice on{device, 1, 0};
    const auto epoch = std::chrono::steady_clock::now();
    ScriptedBackend backend;
    EXPECT_THAT(CaptureHandle::start(backend, {CaptureTargetKind::Synthetic, 0}, on, epoch),
                HoldsError(MediaError::invalid_config("the synthetic source has no capture")));
    // One pixel over the limit in a single dimension is enough to be refused.
    backend.script->size = {8193, 100};
    EXPECT_THAT(CaptureHandle::start(backend, {CaptureTargetKind::Display, 1}, on, epoch),
                HoldsError(MediaError::not_supported("capture larger than 8192 pixels")));
    EXPECT_TRUE(backend.script->recreated.empty());  // refused before any pool was made
    backend.fail_open = MediaError::source_not_found();
    EXPECT_THAT(CaptureHandle::start(backend, {CaptureTargetKind::Window, 1}, on, epoch),
                HoldsError(MediaError::source_not_found()));
    backend.fail_open.reset();
    backend.script->size = {100, 100};
    backend.script->fail_start = MediaError::hresult("StartCapture", hresult::kFail);
    EXPECT_THAT(CaptureHandle::start(backend, {CaptureTargetKind::Window, 1}, on, epoch),
                HoldsError(*backend.script->fail_start));
    // The source was already open when starting it failed, so the failed start has to close it.
    EXPECT_TRUE(backend.script->closed);
}

}  // namespace
}  // namespace qm::media
