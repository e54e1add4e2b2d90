#pragma once
// Cuts 48 kHz stereo samples into 10 ms chunks (960 interleaved samples) and hands each full chunk, with
// the capture time of its first sample, to a sink (the encoder). A partly filled chunk waits for the next
// push and keeps the time of its first sample.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "media/audio/gain.hpp"
#include "media/error.hpp"

namespace qm::media {

class ChunkSink {
  public:
    virtual ~ChunkSink() = default;
    // Takes one full chunk; may change the samples (the gain works in place).
    virtual std::expected<void, MediaError> encode_audio_chunk(std::span<float, kChunkSamples> chunk,
                                                               std::uint64_t chunk_time_us) = 0;
};

class ChunkAssembler {
  public:
    explicit ChunkAssembler(std::uint64_t now_us = 0) : chunk_time_(now_us), next_expected_(now_us) {}

    // Pushes samples whose first one was captured at `time_us`. Stops at the first error of the sink and
    // returns it; the samples after that chunk are not pushed.
    std::expected<void, MediaError> push_samples(std::span<const float> samples, std::uint64_t time_us,
                                                 ChunkSink& sink);

    std::uint64_t next_expected_us() const noexcept { return next_expected_; }
    void set_next_expected_us(std::uint64_t t) noexcept { next_expected_ = t; }
    std::size_t fill() const noexcept { return fill_; }
    std::uint64_t chunk_time_us() const noexcept { return chunk_time_; }

  private:
    std::array<float, kChunkSamples> samples_{};
    std::size_t fill_{0};
    std::uint64_t chunk_time_;
    std::uint64_t next_expected_;
};

// Keeps the timeline at most about 50 ms behind the clock when nothing is delivered: when the next expected
// time lies 50 ms or more behind `now_us`, pushes 1 to 8 chunks of silence (one more per 10 ms beyond 50 ms),
// each at the next expected time, which advances by 10 ms per chunk.
std::expected<void, MediaError> fill_silence_gap(ChunkAssembler& assembler, std::uint64_t now_us, ChunkSink& sink);

}  // namespace qm::media
