/*
 * Turns each chunk into a numbered, timestamped packet in a shared memory block and tries to queue
 * it. Gain, loss setting, smoothed time and block position carry over from chunk to chunk, so
 * chunks must arrive in capture order.
 */
#include "media/audio/chunk_encoder.hpp"

#include <algorithm>

#include "media/audio/opus_toc.hpp"

namespace qm::media {

// control must not be null: the starting gain is read from it, so the first chunk is ramped only
// if the gain changes before it arrives.
ChunkEncoder::ChunkEncoder(std::unique_ptr<AudioChunkCodec> codec, std::shared_ptr<AudioCaptureControl> control,
                           rt::ThreadSender<AudioPacket> packets, std::shared_ptr<DroppedPacketCounter> dropped)
    : codec_(std::move(codec)),
      control_(std::move(control)),
      previous_gain_(gain_factor(control_->gain_percent.load(std::memory_order_relaxed))),
      packets_(std::move(packets)),
      dropped_(std::move(dropped)) {}

std::expected<void, MediaError> ChunkEncoder::encode_audio_chunk(std::span<float, kChunkSamples> chunk,
                                                                 std::uint64_t chunk_time_us) {
    const float gain = gain_factor(control_->gain_percent.load(std::memory_order_relaxed));
    apply_gain(chunk, previous_gain_, gain);
    previous_gain_ = gain;

    const int loss = std::min<int>(control_->loss_percent.load(std::memory_order_relaxed), 100);
    if (!loss_given_ || loss != loss_given_value_) {
        if (auto set = codec_->set_packet_loss_percent(loss); !set) return set;
        loss_given_ = true;
        loss_given_value_ = loss;
    }

    // The smoother advances before encoding, so a chunk that then fails has still used its time.
    const std::uint64_t pts = smoother_.next(chunk_time_us);

    // With 65,036 bytes used, 500 are left and the block still serves; one byte more forces a new
    // one. block_used_ starts at kBlockBytes, so the first chunk allocates too.
    if (kBlockBytes - block_used_ < kMaxPacketBytes) {
        block_ = std::make_shared_for_overwrite<std::uint8_t[]>(kBlockBytes);
        block_used_ = 0;
    }
    auto encoded = codec_->encode(chunk, std::span<std::uint8_t>(block_.get() + block_used_, kMaxPacketBytes));
    if (!encoded) return std::unexpected(encoded.error());
    const std::size_t length = *encoded;
    if (length < 1 || length > kMaxPacketBytes) return std::unexpected(MediaError::codec_error("opus encode"));
    const auto duration = opus_packet_duration_us(std::span<const std::uint8_t>(block_.get() + block_used_, length));
    // An unreadable duration is an empty optional, which also differs from 10,000 and is rejected.
    if (duration != 10'000u) return std::unexpected(MediaError::codec_error("opus encode"));

    AudioPacket packet{PacketBytes(block_, block_used_, length), pts, next_seq_};
    // Advances by the real length, not the 500 reserved, so packets lie back to back.
    block_used_ += length;
    ++next_seq_;
    if (!packets_.try_send(std::move(packet))) dropped_->fetch_add(1, std::memory_order_relaxed);
    return {};
}

}  // namespace qm::media
