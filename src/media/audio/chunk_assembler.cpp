/*
 * Collects samples into fixed chunks for a sink and pushes silence when the timeline falls behind
 * the clock. push_samples does not move the next expected time; fill_silence_gap does so itself
 * after each chunk.
 */
#include "media/audio/chunk_assembler.hpp"

#include <algorithm>

#include "media/audio/saturating.hpp"

namespace qm::media {

std::expected<void, MediaError> ChunkAssembler::push_samples(std::span<const float> samples, std::uint64_t time_us,
                                                             ChunkSink& sink) {
    std::size_t i = 0;
    while (i < samples.size()) {
        // Two samples make one frame, hence i / 2. A push of 1,200 samples at time T into an empty
        // buffer sends a chunk at T and keeps 240 samples stamped T + 10,000.
        if (fill_ == 0) chunk_time_ = saturating_add(time_us, frames_to_us_48k(i / 2));
        const std::size_t n = std::min(samples.size() - i, kChunkSamples - fill_);
        std::copy_n(samples.data() + i, n, samples_.data() + fill_);
        fill_ += n;
        i += n;
        if (fill_ == kChunkSamples) {
            // Reset before the sink runs, so a failed chunk is discarded and not sent again.
            fill_ = 0;
            if (auto encoded = sink.encode_audio_chunk(std::span<float, kChunkSamples>(samples_), chunk_time_);
                !encoded) {
                return encoded;
            }
        }
    }
    return {};
}

std::expected<void, MediaError> fill_silence_gap(ChunkAssembler& assembler, std::uint64_t now_us, ChunkSink& sink) {
    const std::uint64_t next = assembler.next_expected_us();
    // Keeps the subtraction below from wrapping.
    if (now_us < next) return {};
    const std::uint64_t gap = now_us - next;
    if (gap < 50'000) return {};
    // A gap of 65,000 gives 15,000 / 10,000 = 1, plus 1: two chunks.
    const std::uint64_t chunks = std::min<std::uint64_t>((gap - 50'000) / 10'000, 7) + 1;
    static constexpr std::array<float, kChunkSamples> silence{};
    for (std::uint64_t k = 0; k < chunks; ++k) {
        const std::uint64_t at = assembler.next_expected_us();
        if (auto pushed = assembler.push_samples(silence, at, sink); !pushed) return pushed;
        assembler.set_next_expected_us(saturating_add(at, 10'000));
    }
    return {};
}

}  // namespace qm::media
