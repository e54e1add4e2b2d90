// The video pipeline's start and stop as media calls, on a holder, over a scripted capture and a fake
// encode thread.

#include "node/video_calls.hpp"

#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/pipeline/pipeline_rig.hpp"
#include "node/media_calls.hpp"
#include "support/expected_matchers.hpp"

namespace qm::node {
namespace {

using media::MediaError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
namespace ev = media::pipeline_event;

// One pipeline start on a scripted rig, with its host and holder. Members are destroyed in reverse
// order, so the holder lets go of its pipeline before the host and the rig go away.
struct VideoCallFixture {
    std::expected<media::VideoPipelineOutputs, MediaError> start(std::uint16_t fps = 60) {
        return start_video_pipeline_call(host, holder,
                                         {media::SourceId::window(7), std::chrono::steady_clock::now(), fps, 0,
                                          media::VideoCodec::H264},
                                         rig.environment);
    }
    media::testing::PipelineRig rig;
    // A default thread id stands for no thread, so the test's own thread is not taken for the UI
    // thread.
    MediaHostHandle host = std::make_shared<MediaHost>(std::thread::id());
    std::shared_ptr<MediaHolder> holder = make_video_pipeline_holder();
};

TEST(VideoPipelineCall, StartsAPipelineThatTheStopCallStopsAndKeepsItsStatistics) {
    VideoCallFixture f;
    EXPECT_EQ(video_pipeline_stats(f.holder), nullptr);
    auto started = f.start();
    ASSERT_THAT(started, HoldsValue());
    EXPECT_TRUE(f.holder->holds_object());
    const auto stats = video_pipeline_stats(f.holder);
    ASSERT_NE(stats, nullptr);
    // The count covers calls, not running pipelines: it is back to zero although the pipeline is
    // still held.
    EXPECT_EQ(f.host->calls_in_progress(), 0u);

    EXPECT_EQ(stop_video_pipeline_call({}, f.holder), f.holder);
    EXPECT_FALSE(f.holder->holds_object());
    // The same statistics object is returned after the stop, so final counts can be read once the
    // pipeline is gone.
    EXPECT_EQ(video_pipeline_stats(f.holder), stats);
    // The event receiver belongs to the caller and outlives the stopped pipeline, so the end can
    // still be read from it.
    EXPECT_THAT(started->events.recv_for(std::chrono::seconds(1)),
                HoldsValue(media::PipelineEvent(ev::Ended{media::PipelineEnd::stopped()})));
    EXPECT_THAT(f.holder->stop(), HoldsError(MediaError::not_running()));
}

TEST(VideoPipelineCall, RefusalsLeaveTheHolderAsItWas) {
    VideoCallFixture f;
    // Rates of 0 and 121 are both refused, and the thread count below shows that no thread was
    // started for either.
    EXPECT_THAT(f.start(0), HoldsError(MediaError::invalid_config("frame rate out of range")));
    EXPECT_THAT(f.start(121), HoldsError(MediaError::invalid_config("frame rate out of range")));
    EXPECT_EQ(f.rig.threads.load(), 0);

    VideoCallFixture on_ui;
    // Naming this thread as the host's UI thread makes the same start call a refused one.
    on_ui.host = std::make_shared<MediaHost>(std::this_thread::get_id());
    EXPECT_THAT(on_ui.start(), HoldsError(MediaError::not_supported("media objects on the UI thread")));

    VideoCallFixture closed;
    closed.host->close();
    EXPECT_THAT(closed.start(), HoldsError(MediaError::closed()));
    EXPECT_EQ(closed.rig.threads.load() + on_ui.rig.threads.load(), 0);
    EXPECT_EQ(video_pipeline_stats(f.holder), nullptr);
}

TEST(VideoPipelineCall, APanicInsideTheStartPoisonsTheHolder) {
    VideoCallFixture f;
    // The exception is thrown from inside the start call, which must turn it into an error value
    // instead of letting it reach the caller.
    f.rig.environment.make_stop = []() -> std::expected<std::shared_ptr<media::StopSignal>, int> {
        throw std::runtime_error("boom");
    };
    EXPECT_THAT(f.start(), HoldsError(MediaError::thread_panicked("media-call")));
    EXPECT_TRUE(f.holder->poisoned());
    EXPECT_EQ(f.host->calls_in_progress(), 0u);
    f.rig.environment.make_stop = media::StopSignal::create;
    // The environment works again, but a poisoned holder stays poisoned: the start repeats the
    // earlier error and starts no thread.
    EXPECT_THAT(f.start(), HoldsError(MediaError::thread_panicked("media-call")));
    EXPECT_EQ(f.rig.threads.load(), 0);
}

TEST(VideoPipelineCall, ReleasingTheLastHolderReferenceStopsTheRunningPipeline) {
    VideoCallFixture f;
    auto started = f.start();
    ASSERT_THAT(started, HoldsValue());
    // No stop call is made here. Dropping the reference must end the pipeline by itself, and the
    // receiver in started shows it ended as stopped, not as failed.
    f.holder.reset();
    EXPECT_THAT(started->events.recv_for(std::chrono::seconds(1)),
                HoldsValue(media::PipelineEvent(ev::Ended{media::PipelineEnd::stopped()})));
}

}  // namespace
}  // namespace qm::node
