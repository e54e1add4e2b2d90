/*
 * Turns viewer reports and transport counters into a quality class per viewer, a choice of who
 * gets forward error correction, and a target bitrate. handle_feedback smooths loss on the peer's
 * record and feeds the rate policy, while handle_link_stats adds a sample to the viewer's own rate
 * record and then looks at all viewers again. The two meet in the session's rate policy: feedback
 * makes sure a child exists there, and the statistics pass adjusts that child's ceiling and loss
 * penalty. Both ignore viewers that are not admitted.
 */
#include "session/streamer/viewer_rates.hpp"

#include <algorithm>
#include <vector>

#include "session/rate/saturating.hpp"
#include "session/streamer/session_step.hpp"

namespace qm::session::streamer {

namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
constexpr std::uint32_t kReportsPerSecond = 40;
constexpr std::uint64_t kLowRttUs = 30'000;
constexpr std::uint64_t kFastPathUs = 10 * kSecondUs;
constexpr std::uint64_t kSwitchSpacingUs = 10 * kSecondUs;
constexpr std::uint64_t kRetryWindowUs = 60 * kSecondUs;
constexpr std::uint64_t kLongRunUs = 600 * kSecondUs;
constexpr std::uint16_t kLevelStep = 5;
// Per mille, so parity can lift a viewer's ceiling by at most 32 %.
constexpr std::uint16_t kMaxParityPenalty = 320;
constexpr std::uint16_t kPenaltyFallIgnored = 20;
constexpr std::uint16_t kMaxAllowance = 150;

bool takes_shards(const PeerRecord& rec) { return rec.hello && (rec.hello->caps & proto::kCapsFecRx) != 0; }

// The period failed when repairs were asked for at least 0.5 % of the blocks (three at least), or two
// repairs were refused.
bool period_failed(const rate::WindowSums& w) {
    // The indices follow the order in which handle_link_stats lists its counters: 2 is blocks
    // sent, 3 repairs answered, 4 repairs refused.
    const std::uint64_t answered = w.c[3];
    if (w.c[4] >= 2) return true;
    if (answered < 3) return false;
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(answered, std::uint64_t{1000}, &scaled)) return true;
    // Three answered repairs fail a period of 600 blocks (3000 >= 3000) but not one of 601 (3000 <
    // 3005).
    return scaled >= sat_mul(w.c[2], std::uint64_t{5});
}

// Error correction is not worth its cost on a fast, idle or clean path.
bool worth_withdrawing(const ViewerRateRecord& vr, const rate::RateStats& stats, std::uint64_t now) {
    // The round trip must have stayed low for 10 s; a stamp in the future fails the first
    // comparison, so the subtraction cannot wrap.
    if (vr.low_rtt_since_us && *vr.low_rtt_since_us <= now && now - *vr.low_rtt_since_us >= kFastPathUs) return true;
    const rate::WindowSums w30 = rate::window_sum(stats, now / kSecondUs, 30, 0);
    if (w30.c[0] == 0) return true;
    std::uint64_t lost_scaled = 0;
    // Clean means under 0.1 % lost in the 30 s window: of 10,000 packets, 9 lost withdraws the
    // correction and 10 keeps it. An overflowing product counts as lossy.
    return !__builtin_mul_overflow(w30.c[1], std::uint64_t{1000}, &lost_scaled) && lost_scaled < w30.c[0];
}

// Moves viewers out of On, and never into it. The checks run from strongest to weakest: a viewer
// that cannot receive shards, then a failed period, then a path that does not need the help.
void review(SessionStep& step) {
    const std::uint64_t now = step.now;
    for (auto& [conn, vr] : step.s.viewer_rates) {
        rate::RateStats& stats = vr.stats;
        if (stats.mode != rate::FecMode::On) continue;
        if (!vr.fec_rx || !vr.datagrams_ok) {
            stats.mode = rate::FecMode::Off;
            continue;
        }
        const rate::WindowSums w = rate::window_sum(stats, now / kSecondUs, 10, stats.mode_since_us / kSecondUs);
        if (period_failed(w)) {
            // Only a retry that fails within 60 s of its start doubles the wait. A run of such
            // failures waits 60, 120, 240, 480 and then 600 s, while a first failure uses the wait
            // as it stands.
            if (vr.retry_since_us && (*vr.retry_since_us > now || now - *vr.retry_since_us < kRetryWindowUs)) {
                vr.backoff_us = std::min(sat_mul(vr.backoff_us, std::uint64_t{2}), kMaxBackoffUs);
            }
            vr.failed_before = true;
            vr.retry_since_us.reset();
            stats.mode = rate::FecMode::BackingOff;
            // For BackingOff this stamp is the end of the wait and lies in the future; for On it
            // is the start of the run.
            stats.mode_since_us = sat_add(now, vr.backoff_us);
            continue;
        }
        // Switching on also sets last_switch_us, so a withdrawal has to wait 10 s after it. The
        // two exits above do not wait.
        const bool may_switch = !vr.last_switch_us || *vr.last_switch_us > now ||
                                now - *vr.last_switch_us >= kSwitchSpacingUs;
        if (may_switch && worth_withdrawing(vr, stats, now)) {
            stats.mode = rate::FecMode::Off;
            vr.last_switch_us = now;
            continue;
        }
        // Ten minutes without leaving On earns back the initial wait, so old failures no longer
        // lengthen the next one.
        if (elapsed_us(now, stats.mode_since_us) >= kLongRunUs) vr.backoff_us = kInitialBackoffUs;
    }
}

// Fills the free slots with the alarmed viewers that have the highest loss penalty. Candidates are
// collected before any mode changes, so the count of running viewers and the ranking come from one
// state.
void switch_on_candidates(SessionStep& step) {
    const std::uint64_t now = step.now;
    std::size_t on = 0;
    struct Candidate {
        std::uint16_t penalty;
        ConnId conn;
    };
    std::vector<Candidate> candidates;
    for (const auto& [conn, vr] : step.s.viewer_rates) {
        if (vr.stats.mode == rate::FecMode::On) ++on;
        const rate::AlarmInputs inputs{vr.fec_rx, vr.datagrams_ok, vr.path_rtt_us, vr.last_switch_us};
        if (rate::loss_alarm(vr.stats, now, inputs)) candidates.push_back({rate::loss_penalty(vr.stats, now), conn});
    }
    // Equal penalties go to the lower connection id, which keeps the choice deterministic.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.penalty != b.penalty ? a.penalty > b.penalty : a.conn < b.conn;
    });
    // The comparison keeps the unsigned subtraction from wrapping. With three viewers on and two
    // candidates, only the first candidate is switched on.
    const std::size_t free_slots = on >= kMaxFecViewers ? 0 : kMaxFecViewers - on;
    for (std::size_t i = 0; i < candidates.size() && i < free_slots; ++i) {
        ViewerRateRecord& vr = step.s.viewer_rates[candidates[i].conn];
        // Marks this run as a retry, which review needs to decide whether a new failure doubles
        // the wait.
        if (vr.failed_before) vr.retry_since_us = now;
        vr.stats.mode = rate::FecMode::On;
        vr.stats.mode_since_us = now;
        vr.last_switch_us = now;
    }
}

void publish_fec(SessionStep& step) {
    for (auto& [conn, vr] : step.s.viewer_rates) {
        const bool on = vr.stats.mode == rate::FecMode::On;
        const std::uint16_t enabled = on ? 1 : 0;
        // The level is at least 1 while correction is on, so level 0 occurs only together with
        // off. BackingOff is published as off.
        const std::uint16_t level = on ? std::max<std::uint16_t>(rate::loss_penalty(vr.stats, step.now), 1) : 0;
        // Small level changes are held back: after a published 20, a level of 24 is not sent and
        // 25 is. Turning on or off is due at once.
        const bool due = enabled != vr.fec_enabled ||
                         (enabled == 1 && (level > vr.fec_level ? level - vr.fec_level : vr.fec_level - level) >= kLevelStep);
        if (!due) continue;
        vr.fec_enabled = enabled;
        vr.fec_level = level;
        const PeerRecord* rec = step.record(conn);
        if (rec && takes_shards(*rec)) {
            step.emit(SetViewerFec{enabled, level, conn});
            step.viewers_changed = true;
        }
    }
}

void apply_penalties(SessionStep& step) {
    rate::RatePolicy& policy = step.s.rate_stats;
    const std::uint64_t configured_max = policy.config().max_bps;
    for (auto& [conn, vr] : step.s.viewer_rates) {
        rate::ChildRateState* child = policy.find_child(conn);
        if (!child) continue;
        const rate::OverusePenalties p = rate::overuse_penalties(vr.stats, step.now);
        const std::uint16_t d = std::min(p.parity_overhead, kMaxParityPenalty);
        const std::uint16_t old = child->loss_penalty;
        // A rise applies at once, but a fall must reach 20 or go to zero. From 100, a new value of
        // 81 is ignored and 80 is taken, which keeps the ceiling from following small dips.
        if (d >= old || d + kPenaltyFallIgnored <= old || p.parity_overhead == 0) child->loss_penalty = d;
        child->loss_allowance = std::min(p.covered_loss, kMaxAllowance);
        // Starts from the policy's configured maximum, not the child's current one, so repeated
        // calls do not compound. A maximum of 6,000,000 with a penalty of 50 gives 6,300,000.
        const std::uint64_t scaled = sat_mul(configured_max, std::uint64_t{1000} + child->loss_penalty);
        const std::uint64_t limit = std::max(child->config.min_bps, scaled / 1000 + (scaled % 1000 != 0 ? 1 : 0));
        child->config.max_bps = limit;
        // A lowered ceiling also pulls down rates already held above it.
        if (child->estimate > static_cast<double>(limit)) child->estimate = static_cast<double>(limit);
        if (child->published > limit) child->published = limit;
    }
}

}  // namespace

// The worse of loss and round trip decides, and a value equal to a threshold already falls in the
// worse class. A missing round trip counts as 0 and cannot lower the class; missing loss gives no
// rating.
Quality quality_class(const PeerRecord& record, const QualityThresholds& t) noexcept {
    if (!record.loss_ppm) return Quality::NotRated;
    const std::uint64_t x = clamp_u32(*record.loss_ppm);
    const std::uint64_t y = record.rtt_us.value_or(0);
    if (x >= t.loss_poor_ppm || y >= t.rtt_poor_us) return Quality::Poor;
    if (x >= t.loss_fair_ppm || y >= t.rtt_fair_us) return Quality::Fair;
    return Quality::Good;
}

std::uint64_t largest_parity_penalty(const StreamerSession& session, std::uint64_t now_us) {
    std::uint64_t largest = 0;
    for (const auto& [conn, vr] : session.viewer_rates) {
        // Reads the overhead directly, without the cap and the delayed fall that apply_penalties
        // uses, so the two can differ.
        largest = std::max<std::uint64_t>(largest, rate::overuse_penalties(vr.stats, now_us).parity_overhead);
    }
    return 1000 + largest;
}

void handle_feedback(SessionStep& step, const FeedbackReceived& event) {
    PeerRecord* rec = step.record(event.conn_id);
    if (!rec || !rec->admitted()) return;
    const std::uint32_t count = rec->feedback_counter.count_one(step.now);
    if (count > kReportsPerSecond) {
        // Only the 41st report of a counted second costs a strike; later ones are dropped without
        // another.
        if (count == kReportsPerSecond + 1) step.strike(event.conn_id, 1);
        return;
    }
    const QualityThresholds& thresholds = step.s.settings.quality_thresholds;
    // Must be taken before the record changes, because viewers_changed is set only when the class
    // differs afterwards.
    const Quality before = quality_class(*rec, thresholds);
    const proto::Feedback& report = event.report;
    const std::uint64_t lost = report.lost_frames;
    // A count above the limit is read as zero, so the span built below never covers more than the
    // permitted entries.
    const std::uint64_t n = report.entry_count > proto::kMaxFeedbackEntries ? 0 : report.entry_count;
    rec->frames_dropped = clamp_u32(sat_add(std::uint64_t{rec->frames_dropped}, lost));
    // Parts per million of all frames accounted for: 2 lost beside 98 entries gives 20,000.
    std::uint64_t sample = lost + n == 0 ? 0 : lost * 1'000'000 / (lost + n);
    sample = std::min<std::uint64_t>(std::max<std::uint64_t>(sample, event.loss_floor_ppm), 1'000'000);
    // The old value weighs three quarters: 20,000 held and a sample of 60,000 give 30,000. The
    // first sample is taken whole.
    rec->loss_ppm = rec->loss_ppm ? sat_add(sat_mul(*rec->loss_ppm, std::uint64_t{3}), sample) / 4 : sample;
    // Zero means no measurement here, so the last known round trip stays.
    if (event.rtt_us != 0) rec->rtt_us = event.rtt_us;
    if (quality_class(*rec, thresholds) != before) step.viewers_changed = true;
    if (!rec->media_active) return;

    rate::RatePolicy& policy = step.s.rate_stats;
    policy.ensure_child(event.conn_id, step.now);
    const rate::ChildReport child_report{std::span(report.entries).first(n), report.interval_us, report.count,
                                         report.lost_frames, event.bytes_sent, event.loss_floor_ppm};
    step.publish_target(policy.child_feedback(event.conn_id, child_report, step.now));
}

void handle_link_stats(SessionStep& step, const LinkStats& event) {
    PeerRecord* rec = step.record(event.conn_id);
    if (!step.s.live || !rec || !rec->admitted()) return;
    ViewerRateRecord& vr = step.s.viewer_rates[event.conn_id];
    vr.fec_rx = takes_shards(*rec);
    const bool on = vr.stats.mode == rate::FecMode::On;
    // Repair and shard counters count only while correction is on; otherwise they enter the window
    // as zero and cannot fail a later period.
    const auto fec = [on](std::uint64_t v) { return on ? v : 0; };
    vr.stats.add(step.now / kSecondUs,
                 {event.packets_sent, event.packets_lost, fec(event.blocks_sent), fec(event.repairs_answered),
                  fec(event.repairs_refused), fec(event.shard_bytes_sent), fec(event.frame_bytes_sent),
                  fec(event.repair_bytes_sent)});
    vr.path_rtt_us = event.path_rtt_us;
    vr.datagrams_ok = event.datagrams_ok;
    if (event.path_rtt_us < kLowRttUs) {
        // Keeps the start of the low run; a single sample of 30 ms or more clears it, and the 10 s
        // begin again.
        if (!vr.low_rtt_since_us) vr.low_rtt_since_us = step.now;
    } else {
        vr.low_rtt_since_us.reset();
    }
    // The order matters: review frees slots that switch_on_candidates can fill, publish_fec needs
    // the final modes, and the ceilings must be set before the target is read.
    review(step);
    switch_on_candidates(step);
    publish_fec(step);
    apply_penalties(step);
    step.publish_target(step.s.rate_stats.target_rate());
}

}  // namespace qm::session::streamer
