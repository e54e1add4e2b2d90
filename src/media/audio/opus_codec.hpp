#pragma once
// The Opus encoder behind one small interface, so that the chunk encoder's use of it (the loss setting only
// when it changed, the packet checks) can be watched with a recording stand-in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "media/audio/gain.hpp"
#include "media/error.hpp"

namespace qm::media {

class AudioChunkCodec {
  public:
    virtual ~AudioChunkCodec() = default;
    // Errors: CodecError "opus encode".
    virtual std::expected<void, MediaError> set_packet_loss_percent(int percent) = 0;
    // Encodes one 10 ms chunk into `out`; returns the packet's length. Errors: CodecError "opus encode".
    virtual std::expected<std::size_t, MediaError> encode(std::span<const float, kChunkSamples> chunk,
                                                          std::span<std::uint8_t> out) = 0;
};

// The encoder's settings as libopus reports them back.
struct OpusEncoderSettings {
    int sample_rate, channels, application, bitrate, complexity, vbr, vbr_constraint, frame_duration, loss_percent,
        inband_fec, dtx;
    friend bool operator==(const OpusEncoderSettings&, const OpusEncoderSettings&) = default;
};

// The settings of a codec made by make_opus_chunk_codec; nothing for any other codec.
std::optional<OpusEncoderSettings> read_opus_settings(AudioChunkCodec& codec);

// libopus at 48 kHz stereo for general audio, set up in this order: 96 kbit/s, complexity 10, variable
// (constrained) bitrate, 10 ms frames, 5 % expected loss, in-band forward error correction, no
// discontinuous transmission. Errors: CodecError "opus encoder setup".
std::expected<std::unique_ptr<AudioChunkCodec>, MediaError> make_opus_chunk_codec();

}  // namespace qm::media
