// Picture scheduling as tables of pictures in and choices out: ordering, depth and lateness, the queue's
// limit and drops in both modes, generations, release after a rebuild, and the published counters.

#include <gtest/gtest.h>

#include "media/playback/scheduling.hpp"

namespace qm::media {
namespace {

DecodedPicture picture_at(std::uint64_t media, std::uint64_t receive, std::uint64_t handover,
                          std::uint64_t generation = 1) {
    DecodedPicture p;
    p.media_time_us = media;
    p.receive_time_us = receive;
    p.handover_time_us = handover;
    p.decoded_at_us = handover;
    p.generation = generation;
    p.keep_alive = std::make_shared<int>(0);
    return p;
}

TEST(TileScheduleTest, MediaTimesMustGrow) {
    TileSchedule s(30, false);
    for (std::uint64_t media : {10, 20, 20, 15, 30}) s.intake(picture_at(media, media, media + 5), 1, false);
    ASSERT_EQ(s.queued(), 3u);
    EXPECT_EQ(s.queued_at(2)->picture.media_time_us, 30u);

    // 29 pictures that do not grow are released; the 30th resets the timing (queued ones count as dropped).
    for (int i = 0; i < 29; ++i) s.intake(picture_at(5, 5, 100), 1, false);
    EXPECT_EQ(s.queued(), 3u);
    EXPECT_EQ(s.dropped(), 0u);
    s.intake(picture_at(5, 5, 100), 1, false);
    EXPECT_EQ(s.queued(), 1u);
    EXPECT_EQ(s.dropped(), 3u);
    EXPECT_EQ(s.queued_at(0)->picture.media_time_us, 5u);
}

TEST(TileScheduleTest, DepthFollowsJitterWithHysteresis) {
    TileSchedule s(30, true);  // period 33,333 us
    ASSERT_EQ(s.frame_period_us(), 33'333u);
    std::uint64_t t = 1'000'000;
    std::uint64_t media = 0;
    // Receive times swinging by 12 ms: the smoothed jitter settles near 12 ms.
    auto feed = [&](int count, std::uint64_t swing) {
        for (int i = 0; i < count; ++i) {
            media += 33'333;
            t += 33'333;
            const std::uint64_t receive = media + 50'000 + (i % 2 ? swing : 0);
            s.intake(picture_at(media, receive, t), 1, false);
            s.choose(t + 1'000'000);  // keep the queue short
        }
    };
    feed(200, 12'000);
    EXPECT_NEAR(static_cast<double>(s.jitter_us()), 12'000.0, 20.0);
    EXPECT_EQ(s.depth(), 2);
    // Jitter down to 5 ms: the depth stays until a smaller depth has been wanted for 2 s of hand-over time.
    feed(40, 5'000);
    ASSERT_LT(s.jitter_us(), 11'111);
    EXPECT_EQ(s.depth(), 2);
    feed(80, 5'000);
    EXPECT_EQ(s.depth(), 1);
}

TEST(TileScheduleTest, OnlyTheFirstOfConsecutiveLatePicturesRaisesTheDepth) {
    TileSchedule s(60, true);
    // Delay 10 ms at first, then pictures handed over 100 ms after their media time: each is late.
    s.intake(picture_at(16'000, 16'000, 26'000), 1, false);
    EXPECT_EQ(s.depth(), 1);
    s.intake(picture_at(32'000, 32'000, 132'000), 1, false);
    EXPECT_EQ(s.depth(), 2);
    EXPECT_EQ(s.queued_at(1)->scheduled_us, 132'000u) << "a late picture is due at once";
    s.intake(picture_at(48'000, 48'000, 148'000), 1, false);
    EXPECT_EQ(s.depth(), 2);
    // On time (target = media + base + 2 periods), then late again: a new run raises it.
    s.intake(picture_at(64'000, 64'000, 74'000), 1, false);
    s.intake(picture_at(80'000, 80'000, 180'000), 1, false);
    EXPECT_EQ(s.depth(), 3);
}

TEST(TileScheduleTest, TenPicturesBetweenPresentsInImmediateMode) {
    TileSchedule s(60, false);
    for (std::uint64_t i = 1; i <= 10; ++i)
        s.intake(picture_at(i * 16'000, i * 16'000, i * 16'000 + 1'000), 1, false);
    EXPECT_EQ(s.queued(), 8u);
    EXPECT_EQ(s.dropped(), 2u);
    ASSERT_TRUE(s.choose(0));  // immediate: everything queued is taken
    EXPECT_EQ(s.current()->media_time_us, 160'000u);
    EXPECT_EQ(s.dropped(), 9u);
    EXPECT_EQ(s.queued(), 0u);
}

TEST(TileScheduleTest, SmoothModeShowsTheNewestDuePicture) {
    TileSchedule s(60, true);
    for (std::uint64_t i = 1; i <= 3; ++i) s.intake(picture_at(i * 16'666, i * 16'666, i * 16'666), 1, false);
    const std::uint64_t second_due = s.queued_at(1)->scheduled_us;
    ASSERT_EQ(s.front_due_us(), s.queued_at(0)->scheduled_us);
    EXPECT_FALSE(s.choose(s.queued_at(0)->scheduled_us - 1));
    ASSERT_TRUE(s.choose(second_due));
    EXPECT_EQ(s.current()->media_time_us, 2 * 16'666u);
    EXPECT_EQ(s.dropped(), 1u);
    EXPECT_EQ(s.queued(), 1u);
}

TEST(TileScheduleTest, OtherGenerationsAndStoppedTilesTouchNothing) {
    TileSchedule s(30, false);
    s.intake(picture_at(10, 10, 20, 0), 1, false);
    s.intake(picture_at(10, 10, 20, 1), 1, true);
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.dropped(), 0u);
    s.intake(picture_at(5, 5, 20, 1), 1, false);
    EXPECT_EQ(s.queued(), 1u) << "the released pictures did not set the last media time";
}

TEST(TileScheduleTest, ReleaseAfterRebuildStartsAfreshAndKeepsTheDroppedTotal) {
    TileSchedule s(30, true);
    // Receive times swinging by 40 ms raise the depth.
    for (std::uint64_t i = 1; i <= 11; ++i) {
        s.intake(picture_at(i * 33'333, i * 33'333 + (i % 2) * 40'000, i * 33'333 + 200'000), 1, false);
    }
    ASSERT_EQ(s.dropped(), 3u);
    ASSERT_GT(s.depth(), 1);
    s.release_pictures();
    EXPECT_EQ(s.queued(), 0u);
    EXPECT_EQ(s.depth(), 1);
    EXPECT_EQ(s.dropped(), 0u);
    EXPECT_EQ(s.carried_dropped(), 3u) << "the 8 queued pictures are not counted";
    TileVideoShared shared;
    s.after_present(PresentOutcome::Presented, 0, shared);
    EXPECT_EQ(shared.present_dropped.load(), 3u);
    // An empty queue changes nothing.
    s.release_pictures();
    EXPECT_EQ(s.carried_dropped(), 3u);
    // A fresh history: an earlier media time is accepted again.
    s.intake(picture_at(1'000, 1'000, 2'000), 1, false);
    EXPECT_EQ(s.queued(), 1u);
}

TEST(TileScheduleTest, AfterPresentCountsSamplesAndPublishes) {
    TileSchedule s(30, false);
    TileVideoShared shared;
    std::uint64_t media = 0;
    int first_events = 0;
    for (std::uint32_t n = 1; n <= 20; ++n) {
        media += 33'333;
        DecodedPicture p = picture_at(media, media, media);
        p.decoded_at_us = 1'000'000;
        s.intake(std::move(p), 1, false);
        ASSERT_TRUE(s.choose(0));
        // Latencies 1000, 2000, ... 20,000 us.
        if (s.after_present(PresentOutcome::Presented, 1'000'000 + n * 1'000, shared)) ++first_events;
        if (n == 1) {
            EXPECT_EQ(shared.present_p95_us.load(), 1'000u) << "over one sample it is that sample";
        }
    }
    EXPECT_EQ(first_events, 1);
    EXPECT_EQ(shared.presented.load(), 20u);
    // Published at samples 1, 9 and 17: over 17 samples rank ceil(16.15) - 1 = 16, the 17th smallest.
    EXPECT_EQ(shared.present_p95_us.load(), 17'000u);
    // A skipped present clears the new picture without counting it.
    s.intake(picture_at(media + 33'333, media + 33'333, media + 33'333), 1, false);
    ASSERT_TRUE(s.choose(0));
    s.after_present(PresentOutcome::Skipped, 0, shared);
    EXPECT_EQ(shared.presented.load(), 20u);
    s.after_present(PresentOutcome::Presented, 0, shared);
    EXPECT_EQ(shared.presented.load(), 20u);
    EXPECT_LE(shared.buffer_us.load(), 4 * 33'333u);
    s.set_smooth(true);
    s.after_present(PresentOutcome::Presented, 0, shared);
    EXPECT_EQ(shared.buffer_us.load(), 33'333u * s.depth());
}

}  // namespace
}  // namespace qm::media
