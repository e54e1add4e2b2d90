#pragma once
// The rate policy's configuration: its defaults, the stream presets that fill the bitrate range, and the
// check the streamer runs before a stream starts (the first field out of range is named).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace qm::session::rate {

struct RatePolicyConfig {
    std::uint64_t min_bps{2'000'000};
    std::uint64_t max_bps{6'000'000};
    std::uint64_t start_bps{5'000'000};
    std::uint32_t trend_window{15};
    double trend_threshold{0.03};
    double decrease_factor{0.85};
    double mult_increase_per_s{0.25};
    double loss_high{0.1};
    double loss_low{0.02};
    double hysteresis{0.05};
    std::uint64_t min_delay_window_us{10'000'000};
    std::uint64_t rate_window_us{500'000};
    std::uint64_t drain_horizon_us{300'000};
    std::uint64_t overuse_queue_us{25'000};
    // Carried without names or checks.
    std::uint64_t rising_queue_us{3'000};
    std::uint64_t decrease_hold_us{250'000};
    std::uint64_t recovery_increase_bps_per_s{1'000'000};

    friend bool operator==(const RatePolicyConfig&, const RatePolicyConfig&) = default;
};

// The three quality presets of a stream: bitrate ranges 4–6, 10–15 and 15–20 Mbit/s.
enum class RatePreset : std::uint8_t { Low = 0, Medium = 1, High = 2 };

// The lowest rate a stream starts with, and the lower clamp of every estimate.
inline constexpr std::uint64_t kStreamMinBps = 2'000'000;

// Fills min_bps, max_bps and start_bps for a stream of `preset`: start is the preset's midpoint, lowered to
// `upper_limit` when one is given, and never below 2 Mbit/s.
void fill_stream_rates(RatePolicyConfig& config, RatePreset preset,
                       std::optional<std::uint64_t> upper_limit) noexcept;

// The fields in checking order; the text of each is its name.
enum class RateConfigError : std::uint8_t {
    StartBps,
    TrendWindow,
    TrendThreshold,
    DecreaseFactor,
    MultIncreasePerS,
    LossHigh,
    LossLow,
    Hysteresis,
    MinDelayWindowUs,
    RateWindowUs,
    DrainHorizonUs,
    OveruseQueueUs,
};

std::string_view rate_config_error_text(RateConfigError error) noexcept;

// start_bps 2,000,000..max_bps; trend_window 2..240; trend_threshold finite, not negative; decrease_factor
// strictly between 0 and 1; mult_increase_per_s finite, not negative; loss_high 0..1; loss_low
// 0..loss_high; hysteresis 0 up to (not including) 1; the four windows not 0. min_bps and max_bps are
// always accepted.
std::expected<void, RateConfigError> validate_rate_policy_config(const RatePolicyConfig& config) noexcept;

}  // namespace qm::session::rate
