#pragma once
// Encodes each 10 ms chunk as one Opus packet and queues it for the engine without waiting.
//
// Per chunk: the gain of the shared control (ramped across the chunk when it changed), the expected loss
// (given to the codec only when it changed, and always for the first chunk), the smoothed packet time, the
// encode into exactly 500 bytes of room, a check that the packet holds 1 to 500 bytes and exactly 10 ms of
// sound, and the sequence number. A full or closed packet channel drops the packet, counts it, and still
// uses up its sequence number, so the receiver sees the gap.
//
// Packet bytes are cut from 64 KiB blocks: a new block is taken only when 499 bytes or fewer are left.

#include <cstdint>
#include <memory>

#include "media/audio/audio_types.hpp"
#include "media/audio/chunk_assembler.hpp"
#include "media/audio/opus_codec.hpp"
#include "media/audio/pts_smoother.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

class ChunkEncoder final : public ChunkSink {
  public:
    ChunkEncoder(std::unique_ptr<AudioChunkCodec> codec, std::shared_ptr<AudioCaptureControl> control,
                 rt::ThreadSender<AudioPacket> packets, std::shared_ptr<DroppedPacketCounter> dropped);

    // Errors: CodecError "opus encode"; a dropped packet is no error.
    std::expected<void, MediaError> encode_audio_chunk(std::span<float, kChunkSamples> chunk,
                                                       std::uint64_t chunk_time_us) override;

    std::uint32_t next_seq() const noexcept { return next_seq_; }

  private:
    static constexpr std::size_t kBlockBytes = 65'536;
    static constexpr std::size_t kMaxPacketBytes = 500;

    std::unique_ptr<AudioChunkCodec> codec_;
    std::shared_ptr<AudioCaptureControl> control_;
    float previous_gain_;
    bool loss_given_{false};
    int loss_given_value_{0};
    PtsSmoother smoother_;
    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t block_used_{kBlockBytes};
    std::uint32_t next_seq_{0};
    rt::ThreadSender<AudioPacket> packets_;
    std::shared_ptr<DroppedPacketCounter> dropped_;
};

}  // namespace qm::media
