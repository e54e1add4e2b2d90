#pragma once
// Quality tiers and the rates the streamer hands to the rate policy, the encoder and the links.
//
// Guarantees:
// - Pure: no clock of its own; times are microseconds of the streamer's task clock, passed in.
// - `pick_encode_tier` never fails: a requested tier other than 1 or 2 means 0, and tier 0 is the answer
//   whenever no higher tier's floor is reached.
// - The encoder never sees a rate outside 500,000..50,000,000 bit/s (`clamp_encoder_bitrate`); links get the
//   rate policy's target unclamped.
// - Link memory is usable by a go-live for 600 s after it was taken, that second included; a time in the
//   future counts as age 0.

#include <cstdint>
#include <optional>

#include "session/rate/rate_policy_config.hpp"

namespace qm::node::streamer {

inline constexpr std::uint8_t kCodecH264 = 1;
inline constexpr std::uint8_t kCodecHevc = 2;
inline constexpr std::uint8_t kCodecAv1 = 3;
inline constexpr std::uint8_t kNoTier = 0xFF;

inline constexpr std::uint32_t kEncoderMinBps = 500'000;
inline constexpr std::uint32_t kEncoderMaxBps = 50'000'000;
inline constexpr std::uint64_t kLinkMemoryMaxAgeUs = 600'000'000;
inline constexpr std::uint64_t kLinkMemoryAfterLiveUs = 30'000'000;

// The lowest rate at which `tier` is chosen for `codec` (an unknown codec reads as H.264).
std::uint32_t tier_floor_bps(std::uint8_t codec, std::uint8_t tier) noexcept;
std::uint8_t pick_encode_tier(std::uint8_t codec, std::uint32_t rate_bps, std::uint8_t requested) noexcept;
// A remembered rate is valid only below this figure for the stream's preset and codec.
std::uint32_t link_memory_threshold_bps(std::uint8_t preset, std::uint8_t codec) noexcept;
std::uint32_t clamp_encoder_bitrate(std::uint32_t bps) noexcept;

// The picture size a preset stands for: 1280 x 720, 1920 x 1080, 2560 x 1440.
struct PresetSize {
    std::uint16_t width{0};
    std::uint16_t height{0};
};
PresetSize preset_frame_size(std::uint8_t preset) noexcept;

// The last link rate remembered, in memory only.
struct LinkMemory {
    std::uint32_t rate_bps{0};
    std::uint64_t taken_us{0};
    bool valid{false};

    // The remembered rate when it is valid and at most 600 s old at `now_us`.
    std::optional<std::uint32_t> usable_rate(std::uint64_t now_us) const noexcept;
    // A status step while live: from 30 s after going live, a target is stored (valid below the threshold).
    void status_step(std::uint64_t now_us, std::uint64_t went_live_us,
                     std::optional<std::uint32_t> target_bps, std::uint8_t preset,
                     std::uint8_t codec) noexcept;
};

// What a go-live hands to the session and the pipeline: the rate-policy settings (from the engine's
// template, with the preset's range and start) and the tier of the video request.
struct GoLiveRates {
    session::rate::RatePolicyConfig config;
    std::uint8_t tier{0};
};
GoLiveRates go_live_rates(const session::rate::RatePolicyConfig& engine_template, std::uint8_t preset,
                          const LinkMemory& memory, std::uint64_t now_us) noexcept;

// The automatic tier of a live stream: disabled until armed at the first encoded frame.
struct AutoTier {
    std::uint8_t current{0};
    std::uint8_t codec{kCodecH264};
    std::uint8_t ceiling{kNoTier};
    std::uint8_t candidate{kNoTier};
    std::uint64_t candidate_since_us{0};
    std::uint64_t last_change_us{0};

    void arm(std::uint8_t picked, std::uint8_t frame_codec, std::uint8_t preset,
             std::uint64_t now_us) noexcept;
    // One status step with the rate policy's target (the caller checks that the stream may change tier):
    // the new tier when it changes now (the caller writes tier + 1 into the encoder's tier request).
    // A fall needs 2 s of the same proposal, a rise 3 s, and no change comes within 10 s of the last.
    std::optional<std::uint8_t> status_step(std::uint32_t target_bps, std::uint64_t now_us) noexcept;
};

}  // namespace qm::node::streamer
