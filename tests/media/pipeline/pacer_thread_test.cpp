/*
 * Runs the real pacer thread against a scripted capture and a fake encoder, and checks how it
 * starts, ends and reports. A test arranges the run and then starts it; the thread gives its
 * start-up result on the ready channel, posts events while it lives and signals done at its end.
 * The backend, encoder script, stop signal and stats are shared with the thread, so a test can
 * steer and read them meanwhile. The last two tests need no thread: they check which end wins when
 * several apply, and the starting bitrates.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "media/capture_clock.hpp"
#include "media/fakes/scripted_source.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/pipeline/fake_encoder.hpp"
#include "media/pipeline/pacer_thread.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::FakeEncoderScript;
namespace ev = pipeline_event;

// A pacer thread over a scripted capture and a fake encoder, on the real clock.
struct PacerThreadRun {
    std::shared_ptr<testing::ScriptedBackend> backend = std::make_shared<testing::ScriptedBackend>();
    std::shared_ptr<FakeEncoderScript> encoder = std::make_shared<FakeEncoderScript>();
    EventChannel events = make_event_channel();
    rt::ThreadChannelEnds<PacerReady> ready = rt::thread_channel<PacerReady>(1);
    std::shared_ptr<StopSignal> stop = *StopSignal::create();
    std::shared_ptr<PipelineStats> stats = std::make_shared<PipelineStats>();
    // start() copies this function into the environment, so a test that swaps it must do so before
    // starting.
    std::function<std::expected<CaptureRoad, MediaError>(CaptureTarget)> road = [this](CaptureTarget) {
        return std::expected<CaptureRoad, MediaError>(
            CaptureRoad{backend, CaptureDevice{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0},
                        [] { return std::pair{0.0, 0.0}; }});
    };
    std::optional<rt::DoneWaiter> done;
    std::thread thread;

    // Works once per run, because it moves the ready channel's sender into the thread's arguments.
    // The thread then holds the sender, which is why ending without an answer closes the channel.
    void start(CaptureTargetKind kind = CaptureTargetKind::Window) {
        PacerEnvironment env;
        env.open_capture_road = road;
        env.launch_encoder = testing::fake_encoder(encoder);
        env.gpu_load = false;
        PacerArgs args{CaptureTarget{kind, 1}, std::chrono::steady_clock::now(), 60, 0, VideoCodec::H264,
                       events.sink, std::move(ready.sender), stop, stats, std::move(env)};
        auto signal = rt::done_signal();
        done.emplace(std::move(signal.waiter));
        thread = std::thread([args = std::move(args), notifier = std::move(signal.notifier)]() mutable {
            run_pacer_thread(std::move(args), std::move(notifier));
        });
    }
    // A timeout and a closed channel both come back as MediaError::closed(), so a test that must
    // tell them apart reads the receiver itself.
    PacerReady answer() {
        auto got = ready.receiver.recv_for(std::chrono::seconds(5));
        if (!got) return std::unexpected(MediaError::closed());
        return *got;
    }
    void deliver() { backend->script->deliver(monotonic_stamp_100ns()); }
    // The limit decides only the returned value: the join follows even when the wait ran out, so
    // events_posted() afterwards sees everything the thread posted.
    bool finishes_within(std::chrono::milliseconds limit) {
        const bool finished = done->wait_for(limit);
        if (thread.joinable()) thread.join();
        return finished;
    }
    // Takes what is queued without waiting, so a call before the thread has ended can miss the
    // final event.
    std::vector<PipelineEvent> events_posted() {
        std::vector<PipelineEvent> out;
        while (auto e = events.receiver.try_recv()) out.push_back(*e);
        return out;
    }
    // Destroying a joinable std::thread terminates the program, so a test that leaves early on a
    // failed ASSERT relies on this join. The stop comes first, or the join could wait on a thread
    // nobody told to end.
    ~PacerThreadRun() {
        stop->request();
        if (thread.joinable()) thread.join();
    }
};

PipelineEvent ended(PipelineEnd end) { return ev::Ended{end}; }

TEST(PacerThread, RunsUntilStoppedAndEndsWithOneStoppedEvent) {
    PacerThreadRun run;
    run.start();
    ASSERT_THAT(run.answer(), HoldsValue());
    // Ten frames 17 ms apart cover about 170 ms, roughly ten slots at 60 frames a second; asking
    // for more than 5 encoder requests leaves room for a loaded machine.
    for (int i = 0; i < 10; ++i) {
        run.deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(17));
    }
    run.stop->request();
    ASSERT_TRUE(run.finishes_within(std::chrono::seconds(1)));
    EXPECT_THAT(run.events_posted(), ::testing::ElementsAre(ended(PipelineEnd::stopped())));
    EXPECT_GT(run.encoder->requests.load(), 5);
    EXPECT_EQ(run.stats->capture_rate.load(), 60u);
}

// Each case breaks a different step: opening the capture, making the road, starting the encoder.
// The same error must reach the starter as the answer and the event reader inside Ended, with no
// other event beside it.
TEST(PacerThread, StartUpFailuresAreTheAnswerAndTheFinalEvent) {
    const MediaError own = MediaError::invalid_config("Quillmere can't stream its own windows");
    struct Case {
        const char* what;
        std::function<void(PacerThreadRun&)> arrange;
        MediaError error;
    };
    const Case cases[] = {
        {"own window", [&](PacerThreadRun& r) { r.backend->fail_open = own; }, own},
        {"no display",
         [](PacerThreadRun& r) {
             r.road = [](CaptureTarget) -> std::expected<CaptureRoad, MediaError> {
                 return std::unexpected(MediaError::not_supported("Windows.Graphics.Capture"));
             };
         },
         MediaError::not_supported("Windows.Graphics.Capture")},
        {"encoder refused", [](PacerThreadRun& r) { r.encoder->start_error = MediaError::no_hardware_encoder(VideoCodec::Hevc); },
         MediaError::no_hardware_encoder(VideoCodec::Hevc)},
    };
    for (const auto& c : cases) {
        PacerThreadRun run;
        c.arrange(run);
        run.start();
        EXPECT_THAT(run.answer(), HoldsError(c.error)) << c.what;
        ASSERT_TRUE(run.finishes_within(std::chrono::seconds(1))) << c.what;
        EXPECT_THAT(run.events_posted(), ::testing::ElementsAre(ended(PipelineEnd::failed(c.error)))) << c.what;
    }
    // The road and the encoder are left working here, so the refusal comes from the target's kind
    // alone.
    PacerThreadRun synthetic;
    synthetic.start(CaptureTargetKind::Synthetic);
    EXPECT_THAT(synthetic.answer(), HoldsError(MediaError::invalid_config("the synthetic source has no capture")));
}

TEST(PacerThread, APanicBeforeTheAnswerLeavesTheStartWithoutOneAndEndsAsPanicked) {
    PacerThreadRun run;
    run.road = [](CaptureTarget) -> std::expected<CaptureRoad, MediaError> { throw std::runtime_error("boom"); };
    run.start();
    // Closed shows that the sender was dropped without an answer; answer() would hide the
    // difference from a timeout.
    auto got = run.ready.receiver.recv_for(std::chrono::seconds(5));
    EXPECT_THAT(got, HoldsError(rt::RtError::Closed));
    ASSERT_TRUE(run.finishes_within(std::chrono::seconds(1)));
    EXPECT_THAT(run.events_posted(),
                ::testing::ElementsAre(ended(PipelineEnd::failed(MediaError::thread_panicked("media-pacer")))));
}

TEST(PacerThread, AClosedWindowGivesSourceGoneThenTheOneFinalEvent) {
    PacerThreadRun run;
    run.start();
    ASSERT_THAT(run.answer(), HoldsValue());
    run.deliver();
    // 40 ms is a little over two slots at 60 frames a second, time for the pacer to take the frame
    // before the window closes. No stop is requested, so the thread must then end by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    run.backend->script->raise_closed();
    ASSERT_TRUE(run.finishes_within(std::chrono::seconds(1)));
    EXPECT_THAT(run.events_posted(), ::testing::ElementsAre(PipelineEvent(ev::SourceGone{}),
                                                            ended(PipelineEnd::source_gone())));
}

TEST(PacerThread, AnEncoderThatFailsEndsThePipelineWithItsError) {
    PacerThreadRun run;
    run.encoder->end_error = MediaError::codec_error("encoder stalled");
    run.encoder->end_after = 3;
    run.start();
    ASSERT_THAT(run.answer(), HoldsValue());
    for (int i = 0; i < 10; ++i) {
        run.deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(17));
    }
    ASSERT_TRUE(run.finishes_within(std::chrono::seconds(1)));
    EXPECT_THAT(run.events_posted(),
                ::testing::ElementsAre(PipelineEvent(ev::EncoderFailed{MediaError::codec_error("encoder stalled")}),
                                       ended(PipelineEnd::failed(MediaError::codec_error("encoder stalled")))));
}

// A requested stop outranks a pacer panic, which outranks the encoder's result, and the pacer's
// own outcome comes last. The second row shows it: the encoder failed and the device was lost, yet
// the end is the panic.
TEST(PipelineEnd, TheFirstRuleThatAppliesWins) {
    using Result = std::optional<std::expected<void, MediaError>>;
    const PacerOutcome stopped{PacerOutcome::Kind::Stopped, {}};
    const PacerOutcome gone{PacerOutcome::Kind::EncodeThreadGone, {}};
    const PacerOutcome source_gone{PacerOutcome::Kind::SourceGone, {}};
    const PacerOutcome lost{PacerOutcome::Kind::Failed, MediaError::device_lost()};
    const Result finished = std::expected<void, MediaError>{};
    // An encoder that reports closed counts as stopped, not failed, even beside a lost device.
    const Result closed = std::expected<void, MediaError>(std::unexpect, MediaError::closed());
    const Result failed = std::expected<void, MediaError>(std::unexpect, MediaError::codec_error("encoder stalled"));
    const Result late = std::expected<void, MediaError>(std::unexpect, MediaError::thread_timeout("media-encode"));
    struct Case {
        bool stop, panicked;
        Result encoder;
        PacerOutcome outcome;
        PipelineEnd end;
    };
    // A clean encoder finish becomes an error only when the pacer found the encode thread gone;
    // beside a lost device it gives way to device_lost(). An empty result also leaves the decision
    // to the pacer's outcome.
    const Case cases[] = {
        {true, true, failed, lost, PipelineEnd::stopped()},
        {false, true, failed, lost, PipelineEnd::failed(MediaError::thread_panicked("media-pacer"))},
        {false, false, closed, lost, PipelineEnd::stopped()},
        {false, false, failed, gone, PipelineEnd::failed(MediaError::codec_error("encoder stalled"))},
        {false, false, late, stopped, PipelineEnd::failed(MediaError::thread_timeout("media-encode"))},
        {false, false, finished, gone, PipelineEnd::failed(MediaError::codec_error("encoder thread ended"))},
        {false, false, std::nullopt, source_gone, PipelineEnd::source_gone()},
        {false, false, finished, lost, PipelineEnd::failed(MediaError::device_lost())},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline_end_of(c.stop, c.panicked, c.encoder, c.outcome), c.end);
}

TEST(StartBitrate, HalfwayBetweenTheTiersLowAndHigh) {
    EXPECT_EQ(start_bitrate_for(1, VideoCodec::H264), 12'500'000u);
    EXPECT_EQ(start_bitrate_for(0, VideoCodec::Hevc), 4'250'000u);
    EXPECT_EQ(start_bitrate_for(2, VideoCodec::Av1), 10'000'000u);
    // A number beyond the tiers falls back instead of failing: 7 gives 5'000'000, the rate an H264
    // pipeline configured with 0 starts at in video_pipeline_test.cpp.
    EXPECT_EQ(start_bitrate_for(7, VideoCodec::H264), 5'000'000u);
}

}  // namespace
}  // namespace qm::media
