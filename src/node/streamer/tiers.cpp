/*
 * Two tables, indexed by tier and codec, turn a bit rate into a picture tier and decide whether a
 * measured rate is worth remembering. LinkMemory carries the rate of one live stream to the next:
 * its status step stores, and go_live_rates reads it to set the starting rates and lower the
 * starting tier. Once armed, AutoTier runs the same tier choice at each status step and adds hold
 * times, so that a wavering target does not flip the picture size.
 */
#include "node/streamer/tiers.hpp"

#include <algorithm>
#include <array>

namespace qm::node::streamer {
namespace {

constexpr std::size_t codec_column(std::uint8_t codec) noexcept {
    return codec == kCodecHevc ? 1 : codec == kCodecAv1 ? 2 : 0;
}

// Rows are tiers 0 to 2, columns the result of codec_column. Within a column the floors must rise
// with the tier, since pick_encode_tier searches from the top and stops at the first one reached.
constexpr std::array<std::array<std::uint32_t, 3>, 3> kTierFloors{{
    {4'000'000, 3'500'000, 3'000'000},
    {10'000'000, 6'000'000, 5'000'000},
    {15'000'000, 10'000'000, 8'000'000},
}};

constexpr std::array<std::array<std::uint32_t, 3>, 3> kMemoryThresholds{{
    {5'400'000, 4'500'000, 3'600'000},
    {13'500'000, 8'100'000, 7'200'000},
    {18'000'000, 12'600'000, 10'800'000},
}};

constexpr std::uint8_t tier_of(std::uint8_t requested) noexcept {
    return requested == 1 || requested == 2 ? requested : 0;
}

constexpr std::uint64_t kFallHoldUs = 2'000'000;
constexpr std::uint64_t kRiseHoldUs = 3'000'000;
constexpr std::uint64_t kChangeSpacingUs = 10'000'000;

}  // namespace

std::uint32_t tier_floor_bps(std::uint8_t codec, std::uint8_t tier) noexcept {
    return kTierFloors[tier_of(tier)][codec_column(codec)];
}

// The request is a ceiling. HEVC at 7,000,000 bit/s with tier 2 requested: 10,000,000 is not
// reached, 6,000,000 is, so the answer is 1.
std::uint8_t pick_encode_tier(std::uint8_t codec, std::uint32_t rate_bps, std::uint8_t requested) noexcept {
    for (std::uint8_t tier = tier_of(requested); tier > 0; --tier) {
        if (tier_floor_bps(codec, tier) <= rate_bps) return tier;
    }
    return 0;
}

std::uint32_t link_memory_threshold_bps(std::uint8_t preset, std::uint8_t codec) noexcept {
    return kMemoryThresholds[tier_of(preset)][codec_column(codec)];
}

std::uint32_t clamp_encoder_bitrate(std::uint32_t bps) noexcept {
    return std::clamp(bps, kEncoderMinBps, kEncoderMaxBps);
}

PresetSize preset_frame_size(std::uint8_t preset) noexcept {
    const auto p = static_cast<std::uint16_t>(tier_of(preset));
    return {static_cast<std::uint16_t>(1280 + 640 * p), static_cast<std::uint16_t>(720 + 360 * p)};
}

std::optional<std::uint32_t> LinkMemory::usable_rate(std::uint64_t now_us) const noexcept {
    if (!valid) return std::nullopt;
    const std::uint64_t age = now_us > taken_us ? now_us - taken_us : 0;
    if (age > kLinkMemoryMaxAgeUs) return std::nullopt;
    return rate_bps;
}

void LinkMemory::status_step(std::uint64_t now_us, std::uint64_t went_live_us,
                             std::optional<std::uint32_t> target_bps, std::uint8_t preset,
                             std::uint8_t codec) noexcept {
    // The order matters: the test for a time before going live keeps the unsigned subtraction
    // after it from wrapping.
    if (!target_bps || now_us < went_live_us || now_us - went_live_us < kLinkMemoryAfterLiveUs) return;
    rate_bps = *target_bps;
    taken_us = now_us;
    // A target at or above the threshold still overwrites the older rate and marks the memory
    // invalid, so a recovered link is not held to an earlier low figure.
    valid = *target_bps < link_memory_threshold_bps(preset, codec);
}

GoLiveRates go_live_rates(const session::rate::RatePolicyConfig& engine_template, std::uint8_t preset,
                          const LinkMemory& memory, std::uint64_t now_us) noexcept {
    GoLiveRates out{engine_template, tier_of(preset)};
    const auto remembered = memory.usable_rate(now_us);
    session::rate::fill_stream_rates(out.config, static_cast<session::rate::RatePreset>(tier_of(preset)),
                                     remembered ? std::optional<std::uint64_t>(*remembered) : std::nullopt);
    // H.264 has the highest floor in each row, so a tier picked here also meets the floors of the
    // other codecs.
    if (remembered) out.tier = pick_encode_tier(kCodecH264, *remembered, preset);
    return out;
}

void AutoTier::arm(std::uint8_t picked, std::uint8_t frame_codec, std::uint8_t preset,
                   std::uint64_t now_us) noexcept {
    current = picked;
    codec = frame_codec;
    ceiling = tier_of(preset);
    candidate = kNoTier;
    candidate_since_us = 0;
    // Arming counts as a change, so the first automatic change comes 10 s later at the earliest.
    last_change_us = now_us;
}

std::optional<std::uint8_t> AutoTier::status_step(std::uint32_t target_bps, std::uint64_t now_us) noexcept {
    if (ceiling == kNoTier) return std::nullopt;
    const std::uint8_t proposed = pick_encode_tier(codec, target_bps, ceiling);
    if (proposed == current) {
        candidate = kNoTier;
        return std::nullopt;
    }
    // A different proposal restarts the hold. The candidate survives a step refused for spacing: a
    // fall first proposed 1 s after the last change and kept up goes through at 10 s, not at 12 s.
    if (proposed != candidate) {
        candidate = proposed;
        candidate_since_us = now_us;
    }
    const std::uint64_t hold = proposed < current ? kFallHoldUs : kRiseHoldUs;
    const auto since = [now_us](std::uint64_t at) { return now_us > at ? now_us - at : 0; };
    if (since(candidate_since_us) < hold || since(last_change_us) < kChangeSpacingUs) return std::nullopt;
    current = proposed;
    last_change_us = now_us;
    candidate = kNoTier;
    return proposed;
}

}  // namespace qm::node::streamer
