#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "session/streamer/viewer_rates.hpp"

namespace qm::session::streamer::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

class ViewerRates : public SessionTest {
protected:
    void SetUp() override { go_live(); }

    // Statistics of one period: `sent` packets with `lost` of them lost on a 50 ms path.
    static LinkStats stats(ConnId conn, std::uint64_t sent, std::uint64_t lost, std::uint64_t rtt_us = 50'000) {
        LinkStats s;
        s.conn_id = conn;
        s.path_rtt_us = rtt_us;
        s.packets_sent = sent;
        s.packets_lost = lost;
        s.datagrams_ok = true;
        return s;
    }

    FeedbackReceived feedback(ConnId conn, std::uint16_t lost, std::uint8_t entries, std::uint32_t floor_ppm = 0) {
        FeedbackReceived f;
        f.conn_id = conn;
        f.rtt_us = 40'000;
        f.loss_floor_ppm = floor_ppm;
        f.report.lost_frames = lost;
        f.report.entry_count = entries;
        f.report.interval_us = 50'000;
        return f;
    }

    rate::FecMode mode(ConnId conn) { return session.viewer_rates.at(conn).stats.mode; }
};

TEST_F(ViewerRates, ALossyViewerGetsErrorCorrectionAtItsLossPenalty) {
    admit(1, 10);
    EXPECT_THAT(run(stats(1, 1000, 20)), ElementsAre("Fec 1 1 25", "Publish"));
    EXPECT_EQ(mode(1), rate::FecMode::On);
}

TEST_F(ViewerRates, APathBelowFortyMillisecondsNeverGetsErrorCorrection) {
    admit(1, 10);
    EXPECT_THAT(run(stats(1, 1000, 500, 39'999)), IsEmpty());
    EXPECT_EQ(mode(1), rate::FecMode::Off);
}

TEST_F(ViewerRates, AViewerWithoutShardsOrAGreetingIsNotSwitchedOn) {
    connect(1, 10);
    handle(hello(1, 1, HelloForm::Current, /*caps=*/0));
    EXPECT_THAT(run(stats(1, 1000, 20)), IsEmpty());
    EXPECT_THAT(run(stats(2, 1000, 20)), IsEmpty()) << "no record";
}

TEST_F(ViewerRates, FourSlotsThenTheHighestPenaltyAndOnTiesTheSmallerConnection) {
    for (ConnId c = 1; c <= 7; ++c) admit(c, static_cast<std::uint8_t>(10 + c));
    for (ConnId c = 1; c <= 4; ++c) EXPECT_THAT(run(stats(c, 1000, 20)), Contains("Fec " + std::to_string(c) + " 1 25"));
    // Viewers 5 and 6 lose 2 %, viewer 7 loses 5 %: all wait for a slot.
    EXPECT_THAT(run(stats(5, 1000, 20)), IsEmpty());
    EXPECT_THAT(run(stats(6, 1000, 20)), IsEmpty());
    EXPECT_THAT(run(stats(7, 1000, 50)), IsEmpty());
    handle(ViewerGone{0, 1});
    EXPECT_THAT(run(stats(2, 100, 0)), ElementsAre("Fec 7 1 63", "Publish"));
    handle(ViewerGone{0, 2});
    EXPECT_THAT(run(stats(3, 100, 0)), ElementsAre("Fec 5 1 25", "Publish"));
}

TEST_F(ViewerRates, FailuresWithinAMinuteOfEachRenewedStartDoubleTheBackOff) {
    admit(1, 10);
    handle(stats(1, 1000, 20));
    std::vector<std::uint64_t> backoffs;
    for (int round = 0; round < 5; ++round) {
        now += kSecond;
        LinkStats failing = stats(1, 1000, 0);
        failing.blocks_sent = 100;
        failing.repairs_answered = 3;  // repairs for 3 % of the blocks: the parity did not cover the loss
        EXPECT_THAT(run(failing), Contains("Fec 1 0 0"));
        ASSERT_EQ(mode(1), rate::FecMode::BackingOff);
        const ViewerRateRecord& vr = session.viewer_rates.at(1);
        backoffs.push_back(vr.stats.mode_since_us - now);
        now = vr.stats.mode_since_us - 1;
        EXPECT_THAT(run(stats(1, 1000, 20)), IsEmpty()) << "still backing off";
        now += 1;
        EXPECT_THAT(run(stats(1, 1000, 20)), Contains("Fec 1 1 25"));
    }
    EXPECT_EQ(backoffs, (std::vector<std::uint64_t>{60 * kSecond, 120 * kSecond, 240 * kSecond, 480 * kSecond,
                                                    600 * kSecond}));
}

TEST_F(ViewerRates, ACleanPathIsWithdrawnAfterTenSecondsAndALevelChangeOfFourIsNotPublished) {
    admit(1, 10);
    handle(stats(1, 1000, 20));
    EXPECT_THAT(run(stats(1, 0, 3)), IsEmpty()) << "penalty 29: four above 25";
    EXPECT_THAT(run(stats(1, 0, 1)), ElementsAre("Fec 1 1 30", "Publish"));
    now += 10 * kSecond - 1;
    EXPECT_THAT(run(stats(1, 100'000, 0)), Not(Contains("Fec 1 0 0"))) << "less than 10 s after the switch";
    now += 1;
    EXPECT_THAT(run(stats(1, 100'000, 0)), ElementsAre("Fec 1 0 0", "Publish")) << "under one per mille lost";
    EXPECT_EQ(mode(1), rate::FecMode::Off);
}

TEST_F(ViewerRates, ParityOverheadCountsInTheChildsPenaltyAndSmallFallsAreIgnored) {
    admit(1, 10);
    handle(feedback(1, 0, 4));  // makes the rate controller's child
    handle(stats(1, 1000, 20));
    const auto penalty_after = [&](std::uint64_t shard_bytes) {
        now += 3 * kSecond;
        LinkStats s = stats(1, 1000, 20);
        s.frame_bytes_sent = 100'000;
        s.shard_bytes_sent = shard_bytes;
        handle(s);
        return session.rate_stats.find_child(1)->loss_penalty;
    };
    EXPECT_EQ(penalty_after(110'000), 100);
    EXPECT_EQ(penalty_after(108'500), 100) << "a fall from 100 to 85 is ignored";
    EXPECT_EQ(penalty_after(108'000), 80);
    EXPECT_EQ(session.rate_stats.find_child(1)->config.max_bps, std::uint64_t{16'200'000}) << "the configured 15 Mbit/s plus 8 % parity";
}

TEST_F(ViewerRates, FeedbackSetsLossAndRttAndFloodsStrikeOnce) {
    admit(1, 10);
    handle(feedback(1, 1, 3, 0));
    EXPECT_EQ(record(1).loss_ppm, 250'000u) << "1 lost of 4";
    record(1).loss_ppm = 50'000;
    handle(feedback(1, 5, 15));
    EXPECT_EQ(record(1).loss_ppm, 100'000u) << "(3 × 50,000 + 250,000) / 4";
    handle(feedback(1, 5, 33));
    EXPECT_EQ(record(1).loss_ppm, (3 * 100'000u + 1'000'000u) / 4) << "33 entries count as none";
    handle(feedback(1, 0, 10, 2'000'000));
    EXPECT_EQ(record(1).loss_ppm, (3 * 325'000u + 1'000'000u) / 4) << "the floor, capped at a million";
    EXPECT_EQ(record(1).rtt_us, 40'000u);
    EXPECT_EQ(record(1).frames_dropped, 11u);

    now += kSecond;
    for (int i = 1; i <= 42; ++i) handle(feedback(1, 0, 1));
    const auto* log = session.abuse_strikes.find(key(10));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->value.times.size(), 1u) << "the 41st strikes, the 42nd adds nothing";
}

TEST_F(ViewerRates, QualityClasses) {
    admit(1, 10);
    struct Case {
        std::optional<std::uint64_t> loss;
        std::optional<std::uint64_t> rtt;
        Quality expected;
    };
    const QualityThresholds t;  // the defaults: fair from 80 ms or 1 %, poor from 150 ms or 5 %
    const Case cases[] = {
        {std::nullopt, 500'000, Quality::NotRated},
        {0, std::nullopt, Quality::Good},
        {9'999, 79'999, Quality::Good},
        {10'000, 0, Quality::Fair},
        {0, 80'000, Quality::Fair},
        {0, 149'999, Quality::Fair},
        {50'000, 0, Quality::Poor},
        {0, 150'000, Quality::Poor},
        {UINT64_MAX, 0, Quality::Poor},
    };
    for (const Case& c : cases) {
        record(1).loss_ppm = c.loss;
        record(1).rtt_us = c.rtt;
        EXPECT_EQ(quality_class(record(1), t), c.expected);
    }
}

TEST_F(ViewerRates, FeedbackDrivesTheTarget) {
    admit(1, 10);
    bool saw_target = false;
    for (int i = 0; i < 40 && !saw_target; ++i) {
        now += 100'000;
        FeedbackReceived f = feedback(1, 0, 6);
        for (int e = 0; e < 6; ++e) {
            const std::uint64_t capture = now - 20'000 - 16'000 * (6 - e);
            f.report.entries[e] = {capture, capture + 20'000, capture + 20'100, std::uint32_t(i * 6 + e), 1000};
        }
        f.report.count = 500'000;  // 40 Mbit/s received
        f.bytes_sent = 500'000;
        for (const std::string& a : describe(handle(std::move(f)))) saw_target |= a.rfind("Bitrate ", 0) == 0;
    }
    EXPECT_TRUE(saw_target);
    EXPECT_GT(*session.rate_stats.last_target(), 10'000'000u);
}

}  // namespace
}  // namespace qm::session::streamer::testing
