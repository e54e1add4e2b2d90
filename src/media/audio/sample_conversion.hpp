#pragma once
// Turns one captured packet, in the stream's own shape (float or 16-bit samples, any channel count, any
// rate from 8 to 384 kHz), into 48 kHz stereo samples for the chunk assembler.
//
// Left is the first channel, right the second (the first again for mono); further channels are ignored.
// Rates other than 48 kHz go through a linear resampler whose position and previous frame carry over from
// packet to packet. Samples are staged in blocks of 128 frames, each pushed with its own capture time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "media/audio/chunk_assembler.hpp"
#include "media/error.hpp"

namespace qm::media {

enum class SampleKind : std::uint8_t { Float32, Int16 };

struct AudioStreamFormat {
    std::uint32_t sample_rate{48'000};
    std::uint16_t channels{2};
    SampleKind sample_kind{SampleKind::Float32};

    // Bytes of one frame (all channels).
    std::size_t frame_bytes() const noexcept {
        return static_cast<std::size_t>(channels) * (sample_kind == SampleKind::Float32 ? 4 : 2);
    }
    friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

struct LinearResampler {
    double step{1.0};  // input rate / 48,000
    double position{0.0};
    float previous_left{0.0f};
    float previous_right{0.0f};
};

// Belongs to one opened stream and starts afresh with the next.
struct ConversionState {
    explicit ConversionState(const AudioStreamFormat& format)
        : format(format), resampler{static_cast<double>(format.sample_rate) / 48'000.0} {}

    AudioStreamFormat format;
    std::array<float, 256> staging{};
    std::size_t staging_fill{0};
    LinearResampler resampler;
};

// Converts `frames` frames at `data` (format.frame_bytes() each, no alignment needed) captured from time
// `time_us` on, and pushes them. Returns the first error of the encoder.
std::expected<void, MediaError> push_captured_packet(ConversionState& state, const std::byte* data,
                                                     std::uint32_t frames, std::uint64_t time_us,
                                                     ChunkAssembler& assembler, ChunkSink& sink);

// Pushes `frames` frames of silence (at 48 kHz) from `time_us` on.
std::expected<void, MediaError> push_silent_packet(std::uint32_t frames, std::uint64_t time_us,
                                                   ChunkAssembler& assembler, ChunkSink& sink);

}  // namespace qm::media
