/*
 * Gathers pacing figures, publishes them as telemetry and steers the capture's update interval.
 * step() records the running totals, lets rule_ choose a new capture rate and copies a snapshot
 * into the control block. probe_step() runs on its own schedule and asks for a shorter interval
 * for about a second while the cadence is measured. Both set the same interval, so
 * apply_interval() respects a running probe, and the end of a probe restores normal_100ns_.
 */
#include "media/pipeline/pacer_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::media {
namespace {

constexpr std::uint64_t kProbeFirstUs = 5'000'000;
constexpr std::uint64_t kProbeEarlyPeriodUs = 10'000'000;
constexpr std::uint64_t kProbeEarlyPhaseUs = 30'000'000;
constexpr std::uint64_t kProbeLatePeriodUs = 60'000'000;
constexpr std::uint64_t kProbeLengthUs = 1'000'000;
constexpr std::uint64_t kProbeRetryUs = 10'000'000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void EncodeRateHistory::push(std::uint64_t now_us, std::uint64_t frames, std::uint64_t bytes) noexcept {
    samples_[next_] = {now_us, frames, bytes};
    next_ = (next_ + 1) % kSamples;
    if (count_ < kSamples) ++count_;
}

EncodeRates EncodeRateHistory::rates() const noexcept {
    if (count_ < 2) return {};
    // next_ is the slot to be written next, so going back count_ places finds the oldest sample;
    // when the ring is full that is next_ itself. Adding kSamples first keeps the unsigned
    // subtraction from wrapping.
    const auto& oldest = samples_[(next_ + kSamples - count_) % kSamples];
    const auto& newest = samples_[(next_ + kSamples - 1) % kSamples];
    // Equal times would divide by zero and shrinking totals would wrap, so either gives zero
    // rates.
    if (newest.time_us <= oldest.time_us || newest.frames < oldest.frames || newest.bytes < oldest.bytes) return {};
    const double dt = static_cast<double>(newest.time_us - oldest.time_us);
    const double fps = static_cast<double>(newest.frames - oldest.frames) * 1'000'000.0 / dt;
    // For example, 250,000 bytes in 500,000 µs give 4,000,000 bits per second. The clamp comes
    // before the cast because converting a double outside the target's range is undefined.
    const double bps = std::round(static_cast<double>(newest.bytes - oldest.bytes) * 1'000'000.0 / dt * 8.0);
    return {static_cast<float>(fps), static_cast<std::uint32_t>(std::clamp(bps, 0.0, 4294967295.0))};
}

PacerStatistics::PacerStatistics(std::uint16_t rate, std::uint64_t start_us, PipelineStats& stats,
                                 CaptureRateTarget target)
    : rate_(rate), stats_(stats), target_(std::move(target)), deadline_us_(start_us), rule_(rate) {}

void PacerStatistics::account_tick(const PacerTick& tick) noexcept {
    stats_.ticks.fetch_add(1);
    stats_.skipped_slots.fetch_add(tick.skipped);
    lateness_.push(tick.lateness_us);
}

void PacerStatistics::step(std::uint64_t now_us, std::uint64_t frames_captured, EncoderControl& control) {
    deadline_us_ = sat_add(now_us, kStatisticsPeriodUs);
    const auto frames_encoded = stats_.frames_encoded.load();
    history_.push(now_us, frames_encoded, stats_.encoded_bytes.load());

    const auto ticks = stats_.ticks.load();
    const auto busy = stats_.encoder_busy.load();
    // The last argument counts the slots not lost to a busy encoder, held at 0 if busy exceeds
    // ticks.
    if (auto rate = rule_.step(now_us, frames_captured, stats_.new_frames_sent.load(), ticks - std::min(ticks, busy))) {
        apply_interval(*rate, true);
    }

    const auto rates = history_.rates();
    auto& t = control.telemetry;
    t.frames_captured.store(frames_captured);
    t.frames_encoded.store(frames_encoded);
    t.frames_repeated.store(stats_.repeats_sent.load() + stats_.placeholders_sent.load());
    t.frames_dropped.store(stats_.frames_never_sent.load() + busy + stats_.encoder_skipped.load() +
                           stats_.encoder_dropped.load());
    t.key_frames.store(stats_.key_frames.load());
    t.encoded_fps.store(rates.fps);
    t.encoded_bps.store(rates.bps);
    t.latency_p95_us.store(stats_.latency_p95_us.load());
    t.convert_p95_us.store(conversion_.p95());
    t.encode_p95_us.store(stats_.encode_p95_us.load());
    t.lateness_p95_us.store(lateness_.p95());
    t.encoder_size.store(stats_.encoder_size.load());
}

void PacerStatistics::apply_interval(std::uint64_t rate, bool switched) {
    const std::uint64_t interval_us = capture_interval_us(rate);
    std::uint64_t value = interval_us * 10;
    if (probe_100ns_) value = std::min(value, *probe_100ns_);
    interval_ok_ = target_.set_min_update_interval && target_.set_min_update_interval(value);
    // An accepted interval of 9,000 µs sets the gate to 8,000, leaving some slack for jitter; when
    // the interval is refused, the gate takes the full 9,000. interval_ok_ also decides whether
    // later probes may start.
    if (target_.set_gate_us) target_.set_gate_us(interval_ok_ ? interval_us * 8 / 9 : interval_us);
    // Kept without the probe's reduction, so that ending a probe restores the rate chosen last.
    normal_100ns_ = interval_us * 10;
    stats_.capture_rate.store(rate);
    if (switched) stats_.capture_rate_changes.fetch_add(1);
}

void PacerStatistics::cancel_probe(std::uint64_t now_us) noexcept {
    probe_active_ = false;
    next_probe_us_ = sat_add(now_us, kProbeRetryUs);
}

void PacerStatistics::probe_step(std::uint64_t now_us) {
    if (!schedule_start_us_) {
        schedule_start_us_ = now_us;
        next_probe_us_ = sat_add(now_us, kProbeFirstUs);
    }
    const std::uint64_t period =
        now_us - std::min(now_us, *schedule_start_us_) < kProbeEarlyPhaseUs ? kProbeEarlyPeriodUs : kProbeLatePeriodUs;
    if (probe_active_) {
        if (now_us < probe_end_us_) return;
        probe_active_ = false;
        // Periods run from start to start. If the first call is at 0, probes start at 5, 15, 25
        // and 35 s; the one ending at 36 s is past the 30 s early phase, so the next starts at 95
        // s. A late turn never schedules one in the past.
        next_probe_us_ = std::max(now_us, sat_add(probe_end_us_ - std::min(probe_end_us_, kProbeLengthUs), period));
        // The measurement ends before the normal interval returns, so it does not take in frames
        // delivered at that rate.
        if (target_.finish_cadence) target_.finish_cadence();
        probe_100ns_.reset();
        if (target_.set_min_update_interval) (void)target_.set_min_update_interval(normal_100ns_);
        return;
    }
    if (now_us < next_probe_us_) return;
    probe_active_ = true;
    probe_end_us_ = sat_add(now_us, kProbeLengthUs);
    if (!interval_ok_) return cancel_probe(now_us);
    // Asked for once and then kept, including a result of zeros, which cancels each later probe.
    if (!periods_) periods_ = target_.refresh_periods ? target_.refresh_periods() : std::pair<double, double>{0, 0};
    const double monitor = periods_->first;
    // Written as a negation so that NaN is rejected too.
    if (!(monitor >= 1.0)) return cancel_probe(now_us);
    // A monitor period of 166,667 units of 100 ns gives 150,000, slightly shorter than one
    // refresh. The cap at 9.2e18 keeps the cast in range, and the minimum below ensures a probe
    // never lengthens the interval.
    const double scaled = std::floor(monitor * 9.0 / 10.0);
    std::uint64_t v = std::isnan(scaled) ? 0
                      : scaled >= 9.2e18 ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                         : static_cast<std::uint64_t>(scaled);
    v = std::min(v, normal_100ns_);
    if (!target_.set_min_update_interval || !target_.set_min_update_interval(v)) return cancel_probe(now_us);
    // Set only once the interval was accepted; from here apply_interval() keeps to it until the
    // probe ends.
    probe_100ns_ = v;
    if (target_.start_cadence) target_.start_cadence(monitor, periods_->second);
}

}  // namespace qm::media
