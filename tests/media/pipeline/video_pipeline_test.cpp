/*
 * Drives start_video_pipeline and stop_video_pipeline through a slot, with the rig standing in for
 * capture and encoder. A successful start fills the slot and returns the event receiver and
 * control; a stop empties the slot and leaves an Ended for the reader. The tests cover refused
 * settings, restarts, failed or late starts, and a stop that runs out of time. The receiver
 * belongs to the caller, so it can still be read after the slot is emptied or reused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/pipeline/pipeline_rig.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
namespace ev = pipeline_event;

using testing::PipelineRig;

std::vector<PipelineEvent> drain(rt::ThreadReceiver<PipelineEvent>& rx) {
    std::vector<PipelineEvent> out;
    while (auto e = rx.try_recv()) out.push_back(*e);
    return out;
}

// The counters show that settings are checked before any stop signal or thread is made. The rates
// 0 and 121 lie just outside the accepted 1 to 120.
TEST(VideoPipeline, RefusedRequestsStartNoThread) {
    PipelineRig rig;
    VideoPipelineSlot slot;
    for (std::uint16_t fps : {0, 121}) {
        EXPECT_THAT(start_video_pipeline(slot, rig.config(fps), rig.environment),
                    HoldsError(MediaError::invalid_config("frame rate out of range")));
    }
    EXPECT_THAT(start_video_pipeline(slot, rig.config(60, CaptureTargetKind::Synthetic), rig.environment),
                HoldsError(MediaError::invalid_config("the synthetic source needs SyntheticVideo")));
    EXPECT_EQ(rig.threads.load(), 0);
    EXPECT_EQ(rig.stop_signals.load(), 0);
    EXPECT_FALSE(slot.pipeline);
    EXPECT_THAT(stop_video_pipeline(slot), HoldsError(MediaError::not_running()));
}

TEST(VideoPipeline, TheEdgeRatesStartAndStopWithinTheLimit) {
    for (std::uint16_t fps : {1, 120}) {
        PipelineRig rig;
        VideoPipelineSlot slot;
        auto started = start_video_pipeline(slot, rig.config(fps), rig.environment);
        ASSERT_THAT(started, HoldsValue()) << fps;
        EXPECT_EQ(started->control->target_bitrate.load(), 5'000'000u);
        // The capture rate has a floor of 10: a 1 fps stream still captures at 10, while 120 is
        // used as it is.
        EXPECT_EQ(slot.stats->capture_rate.load(), fps < 10 ? 10u : 120u);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_THAT(stop_video_pipeline(slot), HoldsValue());
        // At 1 fps a frame interval is a whole second, so this limit also shows that a stop need
        // not wait one out.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
        EXPECT_THAT(drain(started->events), ::testing::ElementsAre(PipelineEvent(ev::Ended{PipelineEnd::stopped()})));
        EXPECT_FALSE(slot.pipeline);
    }
}

TEST(VideoPipeline, ASecondStartWhileRunningIsRefusedAndOneThatEndedIsReplaced) {
    PipelineRig rig;
    VideoPipelineSlot slot;
    auto first = start_video_pipeline(slot, rig.config(), rig.environment);
    ASSERT_THAT(first, HoldsValue());
    EXPECT_THAT(start_video_pipeline(slot, rig.config(), rig.environment), HoldsError(MediaError::already_running()));
    EXPECT_FALSE(slot.pipeline->finished());

    rig.close_source();  // the first pipeline ends by itself
    auto first_end = first->events.recv_for(std::chrono::seconds(2));
    ASSERT_THAT(first_end, HoldsValue(PipelineEvent(ev::SourceGone{})));
    // Keeps the first pipeline's stats alive, so the comparison below is between two live objects
    // and a reused address cannot make them look equal.
    auto first_stats = slot.stats;
    // Retries only on already_running(); success or another error leaves the loop at once.
    auto second = [&] {
        for (;;) {  // the thread's closure goes just after its final event
            auto r = start_video_pipeline(slot, rig.config(), rig.environment);
            if (r || r.error() != MediaError::already_running()) return r;
            std::this_thread::yield();
        }
    }();
    ASSERT_THAT(second, HoldsValue());
    EXPECT_NE(slot.stats, first_stats);
    // SourceGone was taken above, so only the first pipeline's Ended is left, and replacing the
    // pipeline did not discard it.
    EXPECT_THAT(drain(first->events), ::testing::ElementsAre(PipelineEvent(ev::Ended{PipelineEnd::source_gone()})));
    EXPECT_THAT(stop_video_pipeline(slot), HoldsValue());
}

TEST(VideoPipeline, AStartUpErrorFromThePacerLeavesTheSlotAsItWas) {
    PipelineRig rig;
    rig.fail_open(MediaError::source_not_found());
    VideoPipelineSlot slot;
    // A marker object: finding the same pointer afterwards shows that the failed start did not
    // swap in new stats.
    auto kept = std::make_shared<PipelineStats>();
    slot.stats = kept;
    EXPECT_THAT(start_video_pipeline(slot, rig.config(), rig.environment), HoldsError(MediaError::source_not_found()));
    EXPECT_FALSE(slot.pipeline);
    EXPECT_EQ(slot.stats, kept);
}

TEST(VideoPipeline, APacerThatAnswersTooLateFailsTheStartAndIsToldToStop) {
    PipelineRig rig;
    // The road takes 300 ms to open and the start waits only 50 ms, so the time limit is reached
    // well before an answer can come.
    rig.road_delay = std::chrono::milliseconds(300);
    rig.environment.start_limit = std::chrono::milliseconds(50);
    VideoPipelineSlot slot;
    EXPECT_THAT(start_video_pipeline(slot, rig.config(), rig.environment),
                HoldsError(MediaError::thread_timeout("media-pacer")));
    EXPECT_FALSE(slot.pipeline);
}

// The encoder lingers 400 ms against a stop limit of 100 ms, so the stop gives up first and the
// reader gets Ended without waiting for the thread. The 600 ms sleep outlasts the linger, so a
// second Ended from the thread would have arrived by the last check.
TEST(VideoPipeline, AStopThatTimesOutDeliversStoppedAtOnceAndRefusesTheThreadsOwnEnd) {
    PipelineRig rig;
    rig.encoder->linger = std::chrono::milliseconds(400);  // the pacer waits this long for its encoder
    rig.environment.stop_limit = std::chrono::milliseconds(100);
    VideoPipelineSlot slot;
    auto started = start_video_pipeline(slot, rig.config(), rig.environment);
    ASSERT_THAT(started, HoldsValue());
    EXPECT_THAT(stop_video_pipeline(slot), HoldsError(MediaError::thread_timeout("media-pacer")));
    EXPECT_THAT(drain(started->events), ::testing::ElementsAre(PipelineEvent(ev::Ended{PipelineEnd::stopped()})));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the detached thread ends meanwhile
    EXPECT_TRUE(drain(started->events).empty());
}

}  // namespace
}  // namespace qm::media
