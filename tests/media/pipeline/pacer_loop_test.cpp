/*
 * Runs the pacer loop through scripted scenes and then checks what reached the fake encoder, the
 * counters and the posted events. Each test queues actions at virtual times in microseconds,
 * builds the loop and calls run(), which plays the whole script on the test's own thread. Nothing
 * sleeps, so slot times are exact: at 60 a second slot n is due at n * 16,667, rounded. The queued
 * stop is what ends a run unless the scene ends it earlier, so it has to be queued before run().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/pipeline/pacer_fixture.hpp"

namespace qm::media {
namespace {

using testing::PacerFixture;
using testing::SentRequest;
namespace ev = pipeline_event;
using Kind = PacerOutcome::Kind;

// Picks by the time the encoder took a request, not by the request's own time. The range includes
// `from` and leaves out `to`, so neighbouring ranges share no request.
std::vector<SentRequest> between(const std::vector<SentRequest>& sent, std::uint64_t from, std::uint64_t to) {
    std::vector<SentRequest> out;
    for (const auto& s : sent) {
        if (s.at_us >= from && s.at_us < to) out.push_back(s);
    }
    return out;
}

TEST(PacerLoop, AStillPictureRepeatsThirtyTimesThenAtMostEveryFiftyMilliseconds) {
    PacerFixture f;
    f.waiter.at(1'000, [&] { f.deliver(); return true; });
    f.waiter.at(2'000'000, [&] { f.deliver(); return true; });
    f.stop_at(2'600'000);
    auto loop = f.make_loop();
    EXPECT_EQ(loop.run().kind, Kind::Stopped);

    const auto first = between(f.sent, 0, 2'000'000);
    // One new frame and its thirty repeats come first. Thirty slots last about 500,000, so the
    // last of them lands before 600,000. From index 31 on the gap is at least 50,000, which is
    // three slots, and the slots passed over are counted as held back.
    ASSERT_GE(first.size(), 31u);
    EXPECT_FALSE(first[0].is_repeat);
    for (std::size_t i = 1; i <= 30; ++i) EXPECT_TRUE(first[i].is_repeat);
    EXPECT_LT(first[30].at_us, 600'000u);  // thirty repeats at the slot rate
    for (std::size_t i = 31; i < first.size(); ++i) EXPECT_GE(first[i].at_us - first[i - 1].at_us, 50'000u);
    EXPECT_GT(f.stats.repeats_held_back.load(), 0u);

    // The next new frame resets the count: thirty repeats at the slot rate again.
    const auto second = between(f.sent, 2'000'000, 2'600'000);
    ASSERT_GE(second.size(), 31u);
    EXPECT_FALSE(second[0].is_repeat);
    // Thirty slots of 16,667 make 500,010. The stop leaves 600,000 for this half, so the thirty
    // repeats fit in with some room.
    EXPECT_LT(second[30].at_us - second[0].at_us, 30u * 16'667u + 1);
    EXPECT_EQ(f.stats.new_frames_sent.load(), 2u);
}

TEST(PacerLoop, AFrameBelongingToTheSlotJustServedGoesOutEarly) {
    PacerFixture f;
    f.waiter.at(1'000, [&] { f.deliver(); return true; });
    // Slot 6 (due 100000) is served as a repeat; a frame grabbed 1 ms before it arrives 3 ms after.
    f.waiter.at(103'000, [&] { f.deliver(4'000); return true; });
    f.stop_at(140'000);
    auto loop = f.make_loop();
    loop.run();
    // The frame wakes the loop with the clock at exactly 103,000, so a range one microsecond wide
    // holds the early send and nothing else.
    const auto early = between(f.sent, 103'000, 103'001);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_FALSE(early[0].is_repeat);
    // The request carries the grab time, 103,000 - 4,000 = 99,000, and not the time it was sent.
    EXPECT_EQ(early[0].time_us, 99'000u);
    EXPECT_EQ(f.stats.early_slots.load(), 2u);  // the first frame, 1 ms after slot 0, went out early too
    // Slot 7 was served at 103000: the next send is slot 8's repeat.
    EXPECT_TRUE(between(f.sent, 103'001, 133'333).empty());
    // Slot 8 is due at 133,333 and slot 9 at 150,000, after the stop, so one send fits here.
    EXPECT_EQ(between(f.sent, 133'333, 140'000).size(), 1u);
}

TEST(PacerLoop, AMinimisedWindowSendsDarkPlaceholdersUntilRestored) {
    PacerFixture f;
    f.frames_every(1'000, 1'000'000, 16'667);
    // Returning false means the change does not wake the loop as a frame would; the loop has to
    // notice the window's state by itself. Frames go on arriving while it is minimised and must
    // not be shown.
    f.waiter.at(300'000, [&] { f.backend.script->minimised = true; return false; });
    f.waiter.at(700'000, [&] { f.backend.script->minimised = false; return false; });
    f.stop_at(1'000'000);
    auto loop = f.make_loop();
    loop.run();
    EXPECT_THAT(f.events_posted(), ::testing::ElementsAre(PipelineEvent(ev::SourceMinimized{}),
                                                          PipelineEvent(ev::SourceRestored{})));
    // The range starts 20 ms after the window is hidden, a little over one slot, to let the loop
    // see the change. The 380 ms left hold about 22 slots, hence at least 20 requests. Luma 40
    // marks the placeholder, and placeholders are flagged as repeats.
    const auto hidden = between(f.sent, 320'000, 700'000);
    ASSERT_GE(hidden.size(), 20u);
    for (const auto& s : hidden) {
        EXPECT_EQ(s.luma, 40);
        EXPECT_TRUE(s.is_repeat);
    }
    EXPECT_GT(f.stats.placeholders_sent.load(), 20u);
    const auto shown = between(f.sent, 720'000, 1'000'000);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().luma, 16);  // black captured frames again
}

// The 640x360 content starts at 1,000,000 and may be used from 1,200,000; the extra 50,000 is one
// frame period. The 800x450 content starts at 3,000,000 but has to wait until ten seconds after
// the first change, near 11,200,000. The stop at 12,000,000 leaves time to see it.
TEST(PacerLoop, AResizeSettlesFor200MillisecondsAndTheNextWaitsTenSeconds) {
    PacerFixture f({1280, 720});
    f.frames_every(1'000, 1'000'000, 50'000);
    f.frames_every(1'000'000, 3'000'000, 50'000, SourceSize{640, 360});
    f.frames_every(3'000'000, 12'000'000, 50'000, SourceSize{800, 450});
    f.stop_at(12'000'000);
    auto loop = f.make_loop();
    EXPECT_EQ(loop.run().kind, Kind::Stopped);
    auto first_at = [&](ImageSize size) -> std::uint64_t {
        for (const auto& s : f.sent) {
            if (s.size == size) return s.at_us;
        }
        // A size that was never sent gives 0, which fails the lower bounds below.
        return 0;
    };
    EXPECT_EQ(f.sent.front().size, (ImageSize{1280, 720}));
    const auto small = first_at({640, 360});
    EXPECT_GE(small, 1'200'000u);
    EXPECT_LT(small, 1'250'000u);
    const auto middle = first_at({800, 450});
    EXPECT_GE(middle, small + 10'000'000 - 20'000);
    EXPECT_LT(middle, small + 10'000'000 + 60'000);
}

TEST(PacerLoop, TierRequestsApplyAtTheNextSlotAndTinySourcesUseTheBox) {
    PacerFixture f({2560, 1440});
    f.frames_every(1'000, 400'000, 50'000);
    f.waiter.at(200'000, [&] { f.control.request_tier(2); return false; });
    f.stop_at(400'000);
    auto loop = f.make_loop(60, 0);
    const auto ended = loop.run();
    EXPECT_EQ(ended.kind, Kind::Stopped) << ended.error;
    EXPECT_EQ(f.sent.front().size, (ImageSize{1280, 720}));
    EXPECT_EQ(f.sent.back().size, (ImageSize{2560, 1440}));
    for (const auto& s : f.sent) {
        // Slot 13 is due at 216,667, so this range covers what is sent after the request up to and
        // including that slot. The larger size must be in use by then.
        if (s.at_us > 200'000 && s.at_us < 217'000) {
            EXPECT_EQ(s.size, (ImageSize{2560, 1440}));
        }
    }

    // The source keeps its shape inside the box of 1280x720: 4000x1000 is scaled by 0.32 to
    // 1280x320, and 1000x4000 by 0.18 to 180x720. 641x481 already fits and only loses its odd
    // pixels, as NV12 needs even sides. A tiny source takes the whole box at a start or tier
    // change, but gives no size on a content change. A side of zero gives the box even then.
    struct Case { ImageSize source, box; FitContext context; std::optional<ImageSize> fitted; };
    const Case cases[] = {
        {{4000, 1000}, size_box(0), FitContext::StartOrTier, ImageSize{1280, 320}},
        {{1000, 4000}, size_box(0), FitContext::StartOrTier, ImageSize{180, 720}},
        {{641, 481}, size_box(0), FitContext::StartOrTier, ImageSize{640, 480}},
        {{100, 50}, size_box(0), FitContext::StartOrTier, size_box(0)},
        {{100, 50}, size_box(0), FitContext::ContentChange, std::nullopt},
        {{0, 50}, size_box(1), FitContext::ContentChange, size_box(1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_encode_size(c.source, c.box, c.context), c.fitted) << c.source.width << "x" << c.source.height;
    }
}

TEST(PacerLoop, ABusyEncoderConsumesTheSlotAndTheNextSlotRepeats) {
    PacerFixture f;
    f.encoder_takes = false;
    f.waiter.at(1'000, [&] { f.deliver(); return true; });
    f.stop_at(100'000);
    auto loop = f.make_loop();
    loop.run();
    EXPECT_EQ(f.stats.new_frames_sent.load(), 1u);
    EXPECT_GE(f.stats.encoder_busy.load(), 4u);
    // Slots that found the encoder busy still count as ticks; they are used up and not tried again
    // later.
    EXPECT_EQ(f.stats.ticks.load(), 6u);  // every slot of 100 ms was served
    // What still waits in the channel is the first request, the new frame. The repeats that came
    // later did not replace it.
    auto request = f.requests.receiver.try_recv();
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->is_repeat);
}

TEST(PacerLoop, FramesReplacedBeforeTheirSlotAreCountedAsNeverSent) {
    // 10 slots a second. The first frame goes out early as slot 1; the second waits for slot 2 and is
    // replaced by the third before it comes, so exactly one frame was never sent.
    PacerFixture f;
    f.waiter.at(1'000, [&] { f.deliver(); return true; });
    f.waiter.at(96'000, [&] { f.deliver(); return true; });
    f.waiter.at(191'000, [&] { f.deliver(); return true; });
    f.stop_at(250'000);
    auto loop = f.make_loop(10);
    EXPECT_EQ(loop.run().kind, Kind::Stopped);
    // Slot 2 is due at 200,000 and slot 3 only at 300,000, after the stop. Three frames came in:
    // two were sent and one was replaced.
    EXPECT_EQ(f.stats.new_frames_sent.load(), 2u);
    EXPECT_EQ(f.stats.frames_never_sent.load(), 1u);
}

TEST(PacerLoop, ARepeatAfterASizeChangeIsConvertedAgainAtTheNewSize) {
    // One still frame; the tier request changes the encode size while it is being repeated.
    PacerFixture f({2560, 1440});
    f.waiter.at(1'000, [&] { f.deliver(); return true; });
    f.waiter.at(200'000, [&] { f.control.request_tier(2); return false; });
    f.stop_at(300'000);
    auto loop = f.make_loop(60, 0);
    EXPECT_EQ(loop.run().kind, Kind::Stopped);
    // The size change must not turn the repeat into a new frame: one frame was captured, so one is
    // counted.
    EXPECT_EQ(f.stats.new_frames_sent.load(), 1u);
    ASSERT_FALSE(f.sent.empty());
    EXPECT_NE(f.sent.front().size, f.sent.back().size);
    // The request's size and the size of its picture must agree. Reusing the 1280x720 picture
    // after the tier change would send it under a 2560x1440 request.
    for (const auto& s : f.sent) EXPECT_EQ(s.picture, s.size) << s.at_us;
}

// One way for the loop to end: the action that causes it and what must follow. An empty error
// means the error is not checked.
struct EndCase {
    const char* what;
    std::function<void(PacerFixture&)> at_half_second;
    Kind kind;
    std::optional<MediaError> error;
    bool source_gone_event;
};

TEST(PacerLoop, TheLoopEndsOnStopSourceGoneErrorsAndAGoneEncoder) {
    const EndCase cases[] = {
        {"stop", [](PacerFixture& f) { f.stop->request(); }, Kind::Stopped, std::nullopt, false},
        {"window closed", [](PacerFixture& f) { f.backend.script->raise_closed(); }, Kind::SourceGone, std::nullopt,
         true},
        {"device lost", [](PacerFixture& f) { f.backend.script->raise_failed(MediaError::device_lost()); },
         Kind::Failed, MediaError::device_lost(), false},
        {"encode thread gone", [](PacerFixture& f) { f.encoder_takes = false, f.requests.receiver.close(); }, Kind::EncodeThreadGone,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        PacerFixture f;
        f.frames_every(1'000, 2'000'000, 16'667);
        f.waiter.at(500'000, [&] { c.at_half_second(f); return false; });
        // Only a backstop. A loop that misses its ending runs on to here and fails the 520,000
        // check, which allows the 500,000 of the action plus a little more than one slot.
        f.stop_at(2'000'000);
        auto loop = f.make_loop();
        const auto ended = loop.run();
        EXPECT_EQ(ended.kind, c.kind) << c.what;
        if (c.error) {
            EXPECT_EQ(ended.error, *c.error) << c.what;
        }
        EXPECT_LT(f.waiter.now_us(), 520'000u) << c.what;
        const auto events = f.events_posted();
        // Checks both ways: a closed window must post SourceGone as its last event, and the other
        // endings must not.
        EXPECT_EQ(!events.empty() && events.back() == PipelineEvent(ev::SourceGone{}), c.source_gone_event) << c.what;
    }
}

TEST(PacerLoop, TelemetryIsWrittenFourTimesASecond) {
    PacerFixture f;
    f.frames_every(1'000, 1'000'000, 16'667);
    int snapshots = 0;
    std::uint64_t last = 0;
    for (std::uint64_t t = 10'000; t < 1'000'000; t += 10'000) {
        f.waiter.at(t, [&] {
            // The captured count in the telemetry changes only when telemetry is written, so each
            // change seen here is one write. A write with a count of 0 goes unseen because `last`
            // starts at 0, which is why three is also accepted.
            const auto ticks = f.control.telemetry.frames_captured.load();
            if (ticks != last) ++snapshots, last = ticks;
            return false;
        });
    }
    f.stop_at(1'000'000);
    auto loop = f.make_loop();
    loop.run();
    EXPECT_GE(snapshots, 3);
    EXPECT_LE(snapshots, 4);
    EXPECT_EQ(f.stats.capture_rate.load(), 60u);
    EXPECT_NEAR(static_cast<double>(f.stats.ticks.load()), 60.0, 1.0);
}

}  // namespace
}  // namespace qm::media
