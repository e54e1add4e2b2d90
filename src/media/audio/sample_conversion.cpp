/*
 * Reduces interleaved frames to a left and right float, resamples them when the rate differs from
 * 48 kHz, and collects the result in the staging block of ConversionState. A full block of 256
 * samples goes to the assembler at once and the rest is flushed at the end of the packet, so
 * between packets only the resampler's position and previous frame matter. After each successful
 * push the assembler is told when the next samples should start. Silence bypasses the staging
 * block and pushes slices of a constant zero array.
 */
#include "media/audio/sample_conversion.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "media/audio/saturating.hpp"

namespace qm::media {

namespace {

// Goes through memcpy because `at` may be unaligned. A 16-bit value is scaled by 1/32768, so
// -32768 becomes -1.0 and 16384 becomes 0.5.
float read_sample(const std::byte* at, SampleKind kind) noexcept {
    if (kind == SampleKind::Float32) {
        float value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    std::int16_t value;
    std::memcpy(&value, at, sizeof value);
    return static_cast<float>(value) * 3.0517578125e-05f;
}

// The staging block and where its samples go.
struct Stager {
    ConversionState& state;
    ChunkAssembler& assembler;
    ChunkSink& sink;
    std::uint64_t time_us;

    std::expected<void, MediaError> append(float left, float right) {
        state.staging[state.staging_fill++] = left;
        state.staging[state.staging_fill++] = right;
        if (state.staging_fill < state.staging.size()) return {};
        // Reset before the push, so that even after a failed push the next append starts at the
        // front instead of writing past the end.
        state.staging_fill = 0;
        auto pushed = assembler.push_samples(state.staging, time_us, sink);
        // 128 frames last 2,666.67 us, truncated here; the error can't outlast the packet, since
        // the next one brings its own start time.
        time_us = saturating_add(time_us, 2'666);
        assembler.set_next_expected_us(time_us);
        return pushed;
    }
};

}  // namespace

std::expected<void, MediaError> push_captured_packet(ConversionState& state, const std::byte* data,
                                                     std::uint32_t frames, std::uint64_t time_us,
                                                     ChunkAssembler& assembler, ChunkSink& sink) {
    const AudioStreamFormat& format = state.format;
    const std::size_t frame_bytes = format.frame_bytes();
    const std::size_t sample_bytes = format.sample_kind == SampleKind::Float32 ? 4 : 2;
    const bool resample = format.sample_rate != 48'000;
    Stager stager{state, assembler, sink, time_us};
    LinearResampler& r = state.resampler;

    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::byte* frame = data + static_cast<std::size_t>(f) * frame_bytes;
        const float left = read_sample(frame, format.sample_kind);
        const float right = format.channels == 1 ? left : read_sample(frame + sample_bytes, format.sample_kind);
        if (!resample) {
            if (auto appended = stager.append(left, right); !appended) return appended;
            continue;
        }
        // Position 0 is the previous input frame and 1 the current one. At 24 kHz the step is 0.5
        // and each input frame yields outputs at 0 and 0.5; at 96 kHz the step is 2 and every
        // second input frame yields none.
        while (r.position < 1.0) {
            const auto at = static_cast<float>(r.position);
            auto appended = stager.append(r.previous_left + (left - r.previous_left) * at,
                                          r.previous_right + (right - r.previous_right) * at);
            r.position += r.step;
            if (!appended) return appended;
        }
        r.position -= 1.0;
        r.previous_left = left;
        r.previous_right = right;
    }

    if (state.staging_fill > 0) {
        const std::size_t m = state.staging_fill;
        state.staging_fill = 0;
        auto pushed = assembler.push_samples(std::span<const float>(state.staging.data(), m), stager.time_us, sink);
        assembler.set_next_expected_us(saturating_add(stager.time_us, frames_to_us_48k(m / 2)));
        return pushed;
    }
    return {};
}

std::expected<void, MediaError> push_silent_packet(std::uint32_t frames, std::uint64_t time_us,
                                                   ChunkAssembler& assembler, ChunkSink& sink) {
    static constexpr std::array<float, kChunkSamples> silence{};
    // Counted in samples, and widened first because twice a 32-bit frame count may not fit in 32
    // bits.
    std::uint64_t remaining = static_cast<std::uint64_t>(frames) * 2;
    while (remaining > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSamples));
        if (auto pushed = assembler.push_samples(std::span<const float>(silence.data(), k), time_us, sink); !pushed) {
            return pushed;
        }
        time_us = saturating_add(time_us, frames_to_us_48k(k / 2));
        assembler.set_next_expected_us(time_us);
        remaining -= k;
    }
    return {};
}

}  // namespace qm::media
