/*
 * Checks the arithmetic and timing rules behind the streamer's status figures: upload rate,
 * smoothed loss, key frame requests after loss, the frame rate tip, link counters and viewer rows.
 * The steppers keep state between calls and get the current time as an argument in microseconds,
 * so the tests play out seconds of streaming without waiting. Link figures are differences between
 * two snapshots, and viewer rows are built from the session's report rows. Many inputs sit right
 * at a threshold, so a changed comparison or rounding shows up.
 */
#include "node/streamer/status.hpp"

#include <gtest/gtest.h>

#include "media/gpu_load.hpp"
#include "proto/ids.hpp"

namespace qm::node::streamer {
namespace {

constexpr std::uint64_t kMs = 1'000;
constexpr std::uint64_t kStep = 250 * kMs;

TEST(StatusFigures, UploadAndSmoothedLoss) {
    // The byte count covers one 250 ms step, so the rate is bytes * 8 * 4: 1'000'000 gives
    // 32'000'000. 200'000'000 would give 6.4 billion, which does not fit 32 bits and is held at
    // the maximum.
    EXPECT_EQ(upload_bps_of(1'000'000), 32'000'000u);
    EXPECT_EQ(upload_bps_of(200'000'000), 0xFFFF'FFFFu);
    struct Row {
        std::uint32_t smoothed, worst, next;
        std::uint8_t percent;
    };
    // Loss is in parts per million. A rise moves half the way (50'000 towards 90'000 gives
    // 70'000), a fall one eighth (towards 10'000 gives 45'000), and division rounds down so that
    // small values reach 0. A worst value over 1'000'000 counts as 1'000'000, hence 500'000 from
    // 0. The percentage rounds up, 45'000 to 5, and stops at 25.
    const Row rows[] = {
        {50'000, 10'000, 45'000, 5},
        {50'000, 90'000, 70'000, 7},
        {50'000, 50'000, 50'000, 5},
        {7, 0, 6, 1},
        {1, 0, 0, 0},
        {0, 3'000'000, 500'000, 25},
        {240'000, 240'002, 240'001, 25},
    };
    for (const Row& r : rows) {
        const std::uint32_t next = smooth_viewer_loss(r.smoothed, r.worst);
        EXPECT_EQ(next, r.next) << r.smoothed << " " << r.worst;
        EXPECT_EQ(expected_loss_percent(next), r.percent) << next;
    }
}

// The two seconds run from the request that was granted: the refused step at 500 ms does not
// extend them, so loss is answered again exactly 2'000'000 us after the first request.
TEST(KeyframeAfterLoss, OneRequestThenNoneForTwoSeconds) {
    KeyframeAfterLoss k;
    EXPECT_FALSE(k.status_step(false, 0));
    EXPECT_TRUE(k.status_step(true, kStep));
    EXPECT_FALSE(k.status_step(true, 2 * kStep));
    EXPECT_FALSE(k.status_step(true, kStep + 1'999'999));
    EXPECT_TRUE(k.status_step(true, kStep + 2'000'000));
}

TEST(FpsTip, TenSecondsOfHighLoadGiveOneTipPerStream) {
    // 96% for 9.9 s, then 94%: no tip.
    FpsTip tip;
    std::uint64_t now = 0;
    for (; now < 9'900 * kMs; now += 100 * kMs)
        EXPECT_FALSE(tip.status_step(9'600, 5'000, std::nullopt, now));
    // Load is in hundredths of a percent. This one lower reading ends the run of high load, so the
    // next run has to last its full ten seconds.
    EXPECT_FALSE(tip.status_step(9'400, 5'000, std::nullopt, now));
    // 96% from then on: the tip comes at 10 s, and only once.
    const std::uint64_t start = now + kStep;
    int tips = 0;
    // Twenty seconds leaves room for a second full run of high load, which must bring no further
    // tip.
    for (now = start; now <= start + 20'000'000; now += kStep) {
        if (tip.status_step(9'600, 5'000, std::nullopt, now)) {
            ++tips;
            EXPECT_EQ(now - start, 10'000'000u);
        }
    }
    EXPECT_EQ(tips, 1);
}

TEST(FpsTip, SlowEncodesUnknownLoadAndPacing) {
    FpsTip busy;
    // At 50% load a slow encode alone starts the clock; 10'001 counts as slow and 10'000 does not.
    // The run that begins at 6 s gives its tip at 16 s, exactly ten seconds later.
    EXPECT_FALSE(busy.status_step(5'000, 10'001, std::nullopt, 0));
    EXPECT_FALSE(
        busy.status_step(5'000, 10'000, std::nullopt, 5'000'000));  // encode fast again: clock cleared
    EXPECT_FALSE(busy.status_step(5'000, 10'001, std::nullopt, 6'000'000));
    EXPECT_TRUE(busy.status_step(5'000, 10'001, std::nullopt, 16'000'000));

    FpsTip unknown;
    // With the load unknown, even very slow encodes kept up for 30 s give no tip.
    for (std::uint64_t t = 0; t <= 30'000'000; t += kStep) {
        EXPECT_FALSE(unknown.status_step(media::kNoGpuLoad, 50'000, std::nullopt, t));
    }

    // Pacing: two new samples of at least 3.0 in a row; a repeated sample counter brings nothing new.
    FpsTip paced;
    // These lie one apart on either side of the 3.0 boundary, which itself counts as slow. The
    // fast sample 2 breaks the run, so sample 3 starts again at one; its repeat neither adds to
    // the run nor breaks it, and sample 4 completes it without any ten second wait.
    const std::uint32_t slow = 10'000'300, fast = 10'000'299;
    EXPECT_FALSE(paced.status_step(media::kNoGpuLoad, 0, PacingSample{slow, 1}, 0));
    EXPECT_FALSE(paced.status_step(media::kNoGpuLoad, 0, PacingSample{fast, 2}, kStep));
    EXPECT_FALSE(paced.status_step(media::kNoGpuLoad, 0, PacingSample{slow, 3}, 2 * kStep));
    EXPECT_FALSE(paced.status_step(media::kNoGpuLoad, 0, PacingSample{slow, 3}, 3 * kStep));
    EXPECT_TRUE(paced.status_step(media::kNoGpuLoad, 0, PacingSample{slow, 4}, 4 * kStep));
}

// Several counters are derived from the four arguments, so each growth can be worked out by hand:
// blocks going from 20 to 25 take repair requests from 10 to 12 and shard bytes up by 5'000.
transport::PathStatsSnapshot snapshot_with(std::uint64_t packets, std::uint64_t lost, std::uint64_t blocks,
                                           std::uint64_t refusals) {
    transport::PathStatsSnapshot s;
    s.packets_sent = packets;
    s.packets_lost = lost;
    s.counters[static_cast<std::size_t>(transport::LinkCounter::blocks_completed)] = blocks;
    s.counters[static_cast<std::size_t>(transport::LinkCounter::repair_refusals)] = refusals;
    s.counters[static_cast<std::size_t>(transport::LinkCounter::repair_requests)] = blocks / 2;
    s.counters[static_cast<std::size_t>(transport::LinkCounter::shard_bytes)] = blocks * 1000;
    s.counters[static_cast<std::size_t>(transport::LinkCounter::frame_bytes)] = packets * 1200;
    s.counters[static_cast<std::size_t>(transport::LinkCounter::repair_bytes)] = refusals * 10;
    s.path_rtt_nanos = 31'500'999;
    return s;
}

TEST(LinkStatsSince, GrowthSinceTheBaselineWithLostFramesJoiningTheRefusals) {
    // Without a baseline there is no growth to report, so the result is empty rather than the
    // totals.
    EXPECT_EQ(link_stats_since(4, std::nullopt, snapshot_with(10, 1, 0, 0), 7, 1200), std::nullopt);

    const auto before = snapshot_with(100, 10, 20, 4);
    const auto after = snapshot_with(150, 12, 25, 7);
    const auto stats = link_stats_since(4, before, after, 7, 1200);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->conn_id, 4u);
    EXPECT_EQ(stats->path_rtt_us, 31'500u);
    EXPECT_EQ(stats->packets_sent, 50u);
    EXPECT_EQ(stats->packets_lost, 2u);
    EXPECT_EQ(stats->blocks_sent, 5u);
    EXPECT_EQ(stats->repairs_answered, 2u);
    EXPECT_EQ(stats->repairs_refused, 3u + 5u);  // refusals 3, plus min(S 5, lost 7)
    EXPECT_EQ(stats->shard_bytes_sent, 5'000u);
    EXPECT_EQ(stats->frame_bytes_sent, 60'000u);
    EXPECT_EQ(stats->repair_bytes_sent, 30u);
    EXPECT_TRUE(stats->datagrams_ok);

    // Counters that went down count 0; a peer without datagrams or with small ones is not datagram-ready.
    const auto down = link_stats_since(4, after, before, 0, 1099);
    EXPECT_EQ(down->packets_sent, 0u);
    EXPECT_EQ(down->repairs_refused, 0u);
    EXPECT_FALSE(down->datagrams_ok);
    EXPECT_FALSE(link_stats_since(4, after, before, 0, std::nullopt)->datagrams_ok);
}

TEST(ViewerRows, FieldsFromTheReportRow) {
    session::streamer::ReportRow watching;
    watching.kind = session::streamer::RowKind::Watching;
    watching.peer.bytes.fill(0xAB);
    watching.name = "Ana";
    watching.fingerprint = 0x0123456789ABCDEFull;
    watching.watching_since_us = 8'500'000;
    watching.rtt = 3'200;
    watching.invite_found = 1;
    watching.invite_uses = 2;
    watching.invite_limit = 0;
    watching.relay_only = 1;
    watching.quality = session::streamer::Quality::Fair;
    watching.frames_dropped = 12;

    session::streamer::ReportRow pending;
    pending.peer.bytes.fill(0x01);
    // In microseconds this is 5'000'000'000 ms, too large for the row's 32-bit field, so it is
    // held at the maximum. The quality below is outside the named values and must read as poor.
    pending.rtt = std::uint64_t{5'000'000'000'000};
    pending.quality = static_cast<session::streamer::Quality>(7);

    std::uint64_t unix_ms = 1'800'000'000'000;
    // The session clock reads 10 s and the viewer began at 8.5 s, so the start is 1'500 ms before
    // the wall time. That time advances on every read, so the exact match also shows that the
    // first reading was used.
    const auto rows = viewer_rows({watching, pending}, 10'000'000, [&] { return unix_ms++; });
    ASSERT_EQ(rows.size(), 2u);
    const ViewerRow& w = rows[0];
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_EQ(w.id, hex);
    EXPECT_EQ(w.fingerprint, proto::short_id_text(watching.fingerprint));
    EXPECT_EQ(w.state, "watching");
    EXPECT_EQ(w.watching_since_ms, 1'800'000'000'000u - 1'500u);
    EXPECT_EQ(w.rtt_ms, 3u);
    EXPECT_EQ(w.invite_uses, (InviteUses{2, std::nullopt}));
    EXPECT_EQ(w.path, "relay");
    EXPECT_EQ(w.quality, "fair");
    EXPECT_EQ(w.frames_dropped, 12u);
    EXPECT_EQ(w.joined_via, "invite");
    const ViewerRow& p = rows[1];
    EXPECT_EQ(p.state, "pending");
    EXPECT_EQ(p.watching_since_ms, std::nullopt);
    EXPECT_EQ(p.rtt_ms, 0xFFFF'FFFFu);
    EXPECT_EQ(p.invite_uses, std::nullopt);
    EXPECT_EQ(p.path, std::nullopt);
    EXPECT_EQ(p.quality, "poor");

    // One row per id: a later row with the same key takes the earlier one's place.
    auto again = pending;
    again.name = "later";
    const auto merged = viewer_rows({pending, watching, again}, 10'000'000, [] { return std::uint64_t{0}; });
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].name, "later");
}

}  // namespace
}  // namespace qm::node::streamer
