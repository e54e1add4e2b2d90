/*
 * Turns raw counters, path snapshots and load readings into the figures, hints and viewer rows of
 * the streamer's status. The functions do no I/O and take the time as an argument; what has to
 * last between steps lives in KeyframeAfterLoss and FpsTip, which expect to be called step after
 * step with the same clock. Sums and differences saturate instead of wrapping, so a counter or
 * clock that runs backwards gives zero or "not yet" rather than a huge value.
 */
#include "node/streamer/status.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "media/gpu_load.hpp"
#include "proto/ids.hpp"

namespace qm::node::streamer {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A counter lower than its baseline gives zero growth, not a wrapped difference.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) noexcept {
    return after > before ? after - before : 0;
}
std::uint32_t narrow(std::uint64_t v) noexcept {
    return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}
// Quotient plus remainder avoids the overflow that a + b - 1 could cause; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
    return a / b + (a % b != 0 ? 1 : 0);
}

// Whether a clock runs at this step: started at the first step the condition holds, cleared by one that
// does not; true once it ran 10 s.
bool held_for_tip(std::optional<std::uint64_t>& since, bool holds, std::uint64_t now_us) noexcept {
    if (!holds) {
        since.reset();
        return false;
    }
    // Later steps keep the first time, so the hold is measured from the start of the unbroken run.
    if (!since) since = now_us;
    // The first comparison guards the unsigned subtraction: a time before the start counts as not
    // held.
    return now_us >= *since && now_us - *since >= kTipHoldUs;
}

// v / 100 - 100,000 >= 3.0
constexpr std::uint64_t kPacingTipRaw = 10'000'300;

}  // namespace

// The limit is tested before multiplying: 1,000 bytes give 32,000, and anything above 134,217,727
// bytes gives the largest 32-bit value.
std::uint32_t upload_bps_of(std::uint64_t bytes_in_step) noexcept {
    return bytes_in_step > kU32Max / 32 ? kU32Max : static_cast<std::uint32_t>(bytes_in_step * 32);
}

// Rises by half the gap and falls by an eighth, so loss shows quickly and fades slowly: from 0
// with a worst of 20,000 it goes to 10,000, then with a worst of 0 to 8,750. Rounding the step up
// lets it reach its target; rounded down, a fall would stall at a gap under 8 ppm.
std::uint32_t smooth_viewer_loss(std::uint32_t smoothed_ppm, std::uint32_t worst_ppm) noexcept {
    const std::uint64_t worst = std::min<std::uint32_t>(worst_ppm, 1'000'000);
    const std::uint64_t smoothed = smoothed_ppm;
    if (worst >= smoothed) return narrow(smoothed + ceil_div(worst - smoothed, 2));
    const std::uint64_t fall = ceil_div(smoothed - worst, 8);
    return narrow(smoothed > fall ? smoothed - fall : 0);
}

// Rounds up, so any loss at all counts as at least one percent before the cap: 1 and 10,000 ppm
// give 1, 10,001 gives 2.
std::uint8_t expected_loss_percent(std::uint32_t smoothed_ppm) noexcept {
    return static_cast<std::uint8_t>(
        std::min<std::uint64_t>(ceil_div(smoothed_ppm, 10'000), kMaxExpectedLossPercent));
}

std::uint64_t rtt_micros(const transport::PathStatsSnapshot& snapshot) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested by division before the multiplication, which could otherwise overflow; the sum below
    // is guarded the same way.
    if (snapshot.path_rtt_seconds > kMax / 1'000'000) return kMax;
    const std::uint64_t whole = snapshot.path_rtt_seconds * 1'000'000;
    const std::uint64_t part = snapshot.path_rtt_nanos / 1'000;
    return whole > kMax - part ? kMax : whole + part;
}

// The count travels with the value so that FpsTip can tell a new sample from one it has already
// judged.
PacingSample read_pacing_sample(const media::CadencePublication& published) noexcept {
    PacingSample sample;
    sample.samples = published.count.load();
    sample.raw = published.result.load();
    return sample;
}

// The time moves only when a request is granted, so lasting loss yields one request per spacing
// instead of pushing the next one back. A loss refused here is not stored; a later step has to
// report loss again.
bool KeyframeAfterLoss::status_step(bool frames_lost, std::uint64_t now_us) noexcept {
    if (!frames_lost) return false;
    if (last_request_us && (now_us < *last_request_us || now_us - *last_request_us < kKeyframeSpacingUs))
        return false;
    last_request_us = now_us;
    return true;
}

// The tip is given once in the object's life. The holds and the pacing run are updated before that
// check, and an unknown GPU load clears both holds.
bool FpsTip::status_step(std::uint32_t gpu_load, std::uint32_t encode_time_us,
                         std::optional<PacingSample> pacing, std::uint64_t now_us) noexcept {
    const bool known = gpu_load != media::kNoGpuLoad;
    const bool a = held_for_tip(high_load_since_us, known && gpu_load >= 9'500, now_us);
    const bool b =
        held_for_tip(slow_encode_since_us, known && gpu_load >= 5'000 && encode_time_us >= 10'001, now_us);
    // The run counts samples, not steps: an unchanged count or a missing sample leaves it as it
    // was.
    if (pacing && pacing->samples != pacing_samples_seen) {
        pacing_samples_seen = pacing->samples;
        // The all-ones value is above the threshold too, so it has to be ruled out by name or it
        // would count as slow.
        const bool slow = pacing->raw != 0xFFFF'FFFF && pacing->raw >= kPacingTipRaw;
        // Stops at 255, since a wrap to 0 would end a long slow run.
        pacing_run = slow ? static_cast<std::uint8_t>(pacing_run == 0xFF ? 0xFF : pacing_run + 1) : 0;
    }
    const bool c = pacing_run >= 2;
    if (!(a || b || c) || sent) return false;
    sent = true;
    return true;
}

std::optional<session::streamer::LinkStats> link_stats_since(
    session::streamer::ConnId conn, const std::optional<transport::PathStatsSnapshot>& baseline,
    const transport::PathStatsSnapshot& now, std::uint32_t lost_frames_sum,
    std::optional<std::size_t> max_datagram) noexcept {
    // Without an earlier snapshot there is nothing to subtract from, and lifetime totals would
    // pass for recent growth.
    if (!baseline) return std::nullopt;
    using transport::LinkCounter;
    const auto grew = [&](LinkCounter c) { return growth(baseline->counter(c), now.counter(c)); };
    session::streamer::LinkStats stats;
    stats.conn_id = conn;
    // The round-trip time is the current reading, unlike the counters, which are growth since the
    // baseline.
    stats.path_rtt_us = rtt_micros(now);
    stats.packets_sent = growth(baseline->packets_sent, now.packets_sent);
    stats.packets_lost = growth(baseline->packets_lost, now.packets_lost);
    stats.shard_bytes_sent = grew(LinkCounter::shard_bytes);
    stats.frame_bytes_sent = grew(LinkCounter::frame_bytes);
    stats.repair_bytes_sent = grew(LinkCounter::repair_bytes);
    const std::uint64_t blocks = grew(LinkCounter::blocks_completed);
    stats.blocks_sent = narrow(blocks);
    stats.repairs_answered = narrow(grew(LinkCounter::repair_requests));
    const std::uint64_t refused = grew(LinkCounter::repair_refusals);
    // Lost frames count at most up to the blocks completed: with 10 blocks, 15 lost frames and 2
    // refusals, the result is 12.
    const std::uint64_t lost = std::min<std::uint64_t>(blocks, lost_frames_sum);
    stats.repairs_refused =
        narrow(refused > std::numeric_limits<std::uint64_t>::max() - lost ? kU32Max : refused + lost);
    // An unknown datagram size counts as not large enough.
    stats.datagrams_ok = max_datagram && *max_datagram >= kDatagramsOkSize;
    return stats;
}

// now_us has to be on the clock of watching_since_us, and unix_ms has to be the wall time of the
// same moment, because the start time is worked out from both.
ViewerRow viewer_row(const session::streamer::ReportRow& row, std::uint64_t now_us, std::uint64_t unix_ms) {
    using session::streamer::Quality;
    using session::streamer::RowKind;
    ViewerRow out;
    out.id = proto::key_to_hex(row.peer);
    out.name = row.name;
    out.fingerprint = proto::short_id_text(row.fingerprint);
    const bool watching = row.kind == RowKind::Watching;
    out.state = watching ? "watching" : "pending";
    out.seen_before = row.seen_before;
    // Only the lowest bit decides whether the uses are shown; a limit of 0 is passed on as no
    // limit.
    if (row.invite_found & 1) {
        out.invite_uses =
            InviteUses{row.invite_uses,
                       row.invite_limit == 0 ? std::nullopt : std::optional<std::uint16_t>(row.invite_limit)};
    }
    switch (row.quality) {
        case Quality::NotRated:
            break;
        case Quality::Good:
            out.quality = "good";
            break;
        case Quality::Fair:
            out.quality = "fair";
            break;
        default:
            out.quality = "poor";
            break;
    }
    // Any value other than 0 or 1 leaves the path as it was initialised.
    if (row.relay_only == 0) out.path = "direct";
    if (row.relay_only == 1) out.path = "relay";
    if (watching) {
        // Watching since 30,000,000 at 90,000,000 µs is 60,000 ms ago, which is taken off the wall
        // time; a start in the future counts as now.
        const std::uint64_t ago_ms =
            (now_us > row.watching_since_us ? now_us - row.watching_since_us : 0) / 1000;
        out.watching_since_ms = unix_ms > ago_ms ? unix_ms - ago_ms : 0;
    }
    if (row.rtt) out.rtt_ms = narrow(*row.rtt / 1000);
    out.frames_dropped = row.frames_dropped;
    out.mixed_script_name = row.mixed_script_name;
    return out;
}

}  // namespace qm::node::streamer
