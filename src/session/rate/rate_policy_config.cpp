/*
 * Turns a quality preset into a bitrate range with a starting rate, and separately checks a
 * finished configuration. The check stops at the first bad field and returns its code, which the
 * text function turns into that field's name. Filling does not run the check, and the check
 * corrects nothing, so a caller who edits fields after filling has to validate again.
 */
#include "session/rate/rate_policy_config.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm::session::rate {

void fill_stream_rates(RatePolicyConfig& config, RatePreset preset,
                       std::optional<std::uint64_t> upper_limit) noexcept {
    struct Range {
        std::uint64_t low, high;
    };
    static constexpr std::array<Range, 3> kRanges{{{4'000'000, 6'000'000},
                                                   {10'000'000, 15'000'000},
                                                   {15'000'000, 20'000'000}}};
    // A preset value beyond the table is read as the last row instead of indexing past the end.
    const Range range = kRanges[std::min<std::size_t>(static_cast<std::size_t>(preset), 2)];
    config.min_bps = kStreamMinBps;
    config.max_bps = range.high;
    // The midpoint of the Low range is 4,000,000 + 1,000,000 = 5,000,000. A limit lowers only this
    // start; max_bps keeps the preset's upper end.
    std::uint64_t start = range.low + (range.high - range.low) / 2;
    if (upper_limit) start = std::min(start, *upper_limit);
    // A limit of 1,000,000 would leave the start below what the validator accepts, so it is raised
    // back to 2,000,000.
    config.start_bps = std::max(start, kStreamMinBps);
}

std::string_view rate_config_error_text(RateConfigError error) noexcept {
    switch (error) {
        case RateConfigError::StartBps: return "start_bps";
        case RateConfigError::TrendWindow: return "trend_window";
        case RateConfigError::TrendThreshold: return "trend_threshold";
        case RateConfigError::DecreaseFactor: return "decrease_factor";
        case RateConfigError::MultIncreasePerS: return "mult_increase_per_s";
        case RateConfigError::LossHigh: return "loss_high";
        case RateConfigError::LossLow: return "loss_low";
        case RateConfigError::Hysteresis: return "hysteresis";
        case RateConfigError::MinDelayWindowUs: return "min_delay_window_us";
        case RateConfigError::RateWindowUs: return "rate_window_us";
        case RateConfigError::DrainHorizonUs: return "drain_horizon_us";
        case RateConfigError::OveruseQueueUs: return "overuse_queue_us";
    }
    return "rate policy";
}

std::expected<void, RateConfigError> validate_rate_policy_config(const RatePolicyConfig& c) noexcept {
    using E = RateConfigError;
    const auto fail = [](E e) { return std::unexpected(e); };
    if (c.start_bps < kStreamMinBps || c.start_bps > c.max_bps) return fail(E::StartBps);
    if (c.trend_window < 2 || c.trend_window > 240) return fail(E::TrendWindow);
    if (!std::isfinite(c.trend_threshold) || c.trend_threshold < 0.0) return fail(E::TrendThreshold);
    // Negating the accepted range also rejects NaN, for which both comparisons are false. The
    // fields without an upper bound need isfinite, because infinity would pass a plain lower
    // bound.
    if (!(c.decrease_factor > 0.0 && c.decrease_factor < 1.0)) return fail(E::DecreaseFactor);
    if (!std::isfinite(c.mult_increase_per_s) || c.mult_increase_per_s < 0.0) return fail(E::MultIncreasePerS);
    if (!(c.loss_high >= 0.0 && c.loss_high <= 1.0)) return fail(E::LossHigh);
    // Uses loss_high as its bound, so loss_high has to be checked first.
    if (!(c.loss_low >= 0.0 && c.loss_low <= c.loss_high)) return fail(E::LossLow);
    if (!(c.hysteresis >= 0.0 && c.hysteresis < 1.0)) return fail(E::Hysteresis);
    if (c.min_delay_window_us == 0) return fail(E::MinDelayWindowUs);
    if (c.rate_window_us == 0) return fail(E::RateWindowUs);
    if (c.drain_horizon_us == 0) return fail(E::DrainHorizonUs);
    if (c.overuse_queue_us == 0) return fail(E::OveruseQueueUs);
    return {};
}

}  // namespace qm::session::rate
