#pragma once
// A chunk sink that keeps every chunk it is given, with its time, and can be told to fail at a chunk.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/audio/chunk_assembler.hpp"

namespace qm::media::testing {

struct RecordedChunk {
    std::array<float, kChunkSamples> samples;
    std::uint64_t time_us;
};

class RecordingSink final : public ChunkSink {
  public:
    std::expected<void, MediaError> encode_audio_chunk(std::span<float, kChunkSamples> chunk,
                                                       std::uint64_t chunk_time_us) override {
        if (fail_at && chunks.size() == *fail_at) return std::unexpected(MediaError::codec_error("opus encode"));
        RecordedChunk recorded{};
        std::copy(chunk.begin(), chunk.end(), recorded.samples.begin());
        recorded.time_us = chunk_time_us;
        chunks.push_back(recorded);
        return {};
    }

    // All samples of every chunk, in order.
    std::vector<float> samples() const {
        std::vector<float> all;
        for (const auto& c : chunks) all.insert(all.end(), c.samples.begin(), c.samples.end());
        return all;
    }

    std::vector<RecordedChunk> chunks;
    std::optional<std::size_t> fail_at;
};

}  // namespace qm::media::testing
