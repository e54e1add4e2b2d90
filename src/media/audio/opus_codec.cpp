/*
 * Wraps a libopus encoder as an AudioChunkCodec, with a factory that creates and configures it and
 * a reader for its settings. The wrapper owns the encoder from construction to destruction.
 * libopus status codes become MediaError values, one text for setup and one for later calls.
 */
#include "media/audio/opus_codec.hpp"

#include <opus/opus.h>

namespace qm::media {

namespace {

MediaError setup_error() { return MediaError::codec_error("opus encoder setup"); }
MediaError encode_error() { return MediaError::codec_error("opus encode"); }

class OpusChunkCodec final : public AudioChunkCodec {
  public:
    // Takes ownership: the encoder must be valid and must not be destroyed elsewhere.
    explicit OpusChunkCodec(OpusEncoder* encoder) : encoder_(encoder) {}
    ~OpusChunkCodec() override { opus_encoder_destroy(encoder_); }
    // A copy would destroy the same encoder twice.
    OpusChunkCodec(const OpusChunkCodec&) = delete;
    OpusChunkCodec& operator=(const OpusChunkCodec&) = delete;

    std::expected<void, MediaError> set_packet_loss_percent(int percent) override {
        if (opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(percent)) != OPUS_OK) {
            return std::unexpected(encode_error());
        }
        return {};
    }

    std::expected<std::size_t, MediaError> encode(std::span<const float, kChunkSamples> chunk,
                                                  std::span<std::uint8_t> out) override {
        // libopus counts the frame size per channel, so 480 is passed although the chunk holds 960
        // samples. The size of out is the upper limit for the packet.
        const opus_int32 length = opus_encode_float(encoder_, chunk.data(), static_cast<int>(kChunkFrames),
                                                    out.data(), static_cast<opus_int32>(out.size()));
        // Negative results are libopus error codes; the check must come before the cast, which
        // would turn them into huge lengths.
        if (length < 0) return std::unexpected(encode_error());
        return static_cast<std::size_t>(length);
    }

    OpusEncoderSettings settings() const {
        OpusEncoderSettings s{};
        opus_encoder_ctl(encoder_, OPUS_GET_SAMPLE_RATE(&s.sample_rate));
        s.channels = 2;  // fixed at creation; libopus has no query for it
        opus_encoder_ctl(encoder_, OPUS_GET_APPLICATION(&s.application));
        opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&s.bitrate));
        opus_encoder_ctl(encoder_, OPUS_GET_COMPLEXITY(&s.complexity));
        opus_encoder_ctl(encoder_, OPUS_GET_VBR(&s.vbr));
        opus_encoder_ctl(encoder_, OPUS_GET_VBR_CONSTRAINT(&s.vbr_constraint));
        opus_encoder_ctl(encoder_, OPUS_GET_EXPERT_FRAME_DURATION(&s.frame_duration));
        opus_encoder_ctl(encoder_, OPUS_GET_PACKET_LOSS_PERC(&s.loss_percent));
        opus_encoder_ctl(encoder_, OPUS_GET_INBAND_FEC(&s.inband_fec));
        opus_encoder_ctl(encoder_, OPUS_GET_DTX(&s.dtx));
        return s;
    }

  private:
    OpusEncoder* encoder_;
};

}  // namespace

std::optional<OpusEncoderSettings> read_opus_settings(AudioChunkCodec& codec) {
    // The cast tells this codec from other implementations of the interface, which yield nothing.
    auto* opus = dynamic_cast<OpusChunkCodec*>(&codec);
    if (opus == nullptr) return std::nullopt;
    return opus->settings();
}

std::expected<std::unique_ptr<AudioChunkCodec>, MediaError> make_opus_chunk_codec() {
    int status = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &status);
    if (encoder == nullptr || status != OPUS_OK) {
        if (encoder != nullptr) opus_encoder_destroy(encoder);
        return std::unexpected(setup_error());
    }
    // Wrapped before the settings are applied, so that the early return below also destroys the
    // encoder.
    auto codec = std::make_unique<OpusChunkCodec>(encoder);
    // The chain stops at the first setting libopus refuses. The 10 ms frame duration matches the
    // 480 frames passed to encode and the duration check in ChunkEncoder. The 5 % loss is only a
    // starting value, since ChunkEncoder sets its own before its first encode.
    const bool configured = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96'000)) == OPUS_OK &&
                            opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10)) == OPUS_OK &&
                            opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) == OPUS_OK &&
                            opus_encoder_ctl(encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_10_MS)) == OPUS_OK &&
                            opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5)) == OPUS_OK &&
                            opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)) == OPUS_OK &&
                            opus_encoder_ctl(encoder, OPUS_SET_DTX(0)) == OPUS_OK;
    if (!configured) return std::unexpected(setup_error());
    return codec;
}

}  // namespace qm::media
