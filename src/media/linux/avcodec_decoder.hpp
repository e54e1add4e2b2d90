#pragma once
// The H.264 decoder on libavcodec's software h264 decoder, for a tile's decoder thread.
//
// It opens the decoder in low-delay mode (AV_CODEC_FLAG_LOW_DELAY, one thread or slice threads only, so
// that no frame is held back), feeds it one access unit at a time from a pool of at most four reusable
// input buffers, and drains what it produces, keeping only the newest picture. A picture holds a
// reference to the decoder's own frame (never a copy); libavcodec's frame pool keeps that memory from
// being reused while the picture is held.
//
// Guarantees:
// - Only one thread uses an H264Decoder.
// - Input buffers are at least 64 KiB, powers of two, with AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes
//   after the data; a buffer is reused only when no packet inside the decoder still refers to it, so a
//   steady stream allocates no input memory.
// - Every call on the device passes the device's check first, so a lost device or an injected fault
//   shows here exactly as a failed call of that operation would.
// - After an error of `feed` the decoder is left as it was; flushing or re-opening is the caller's choice.
//
// Errors:
// - open: NoHardwareDecoder (H264) when libavcodec has no H.264 decoder or refuses to open it; DeviceLost
//   or Hresult from the device checks ("IMFTransform::ProcessMessage", "BEGIN_STREAMING",
//   "START_OF_STREAM").
// - feed: CodecError "decoder not configured", "every decoder input buffer is still in use", "decoder
//   input buffer too large", "access unit larger than the decoder input buffer", "decoder does not accept
//   input" (8 refusals), "decoder returned too many pictures" (more than 8 in one drain), "decoder returned
//   no sample"; NoHardwareDecoder for a picture that is not 8-bit 4:2:0; DeviceLost, or Hresult
//   "IMFTransform::ProcessInput" / "IMFTransform::ProcessOutput" with the failure's code.
// - flush: DeviceLost or Hresult "IMFTransform::ProcessMessage".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/error.hpp"
#include "media/playback/tile_records.hpp"

struct AVCodecContext;
struct AVBufferRef;
struct AVFrame;
struct AVPacket;

namespace qm::media {

enum class DecoderThreading : std::uint8_t { Single, Slices };

struct DecoderOutput {
    std::shared_ptr<const AVFrame> frame;  // the decoder's frame, referenced
    PictureImage image;
    std::uint64_t slice{0};
    std::int64_t frame_index{-1};
};

// Where the decoder sends packets and takes frames: libavcodec, or a script in tests. Results are
// libavcodec's (0, AVERROR(EAGAIN), AVERROR_EOF, another negative error).
class CodecPort {
  public:
    virtual ~CodecPort() = default;
    virtual int send(const AVPacket* packet) = 0;
    virtual int receive(AVFrame* frame) = 0;
    virtual void flush() = 0;
};

class H264Decoder {
  public:
    H264Decoder(std::shared_ptr<PlaybackDevice> device, std::uint16_t frame_rate,
                DecoderThreading threading = DecoderThreading::Single);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Ready for pictures of this size: only a flush when it is the configured size, else a new decoder.
    std::expected<void, MediaError> open(std::uint16_t width, std::uint16_t height);
    std::expected<std::optional<DecoderOutput>, MediaError> feed(std::span<const std::uint8_t> unit,
                                                                 std::uint64_t frame_index, bool key_frame);
    std::expected<void, MediaError> flush();
    // Ends and drops the decoder (end of stream); open makes a new one.
    void close() noexcept;

    bool has_decoder() const noexcept { return port_ != nullptr; }
    std::uint16_t configured_width() const noexcept { return width_; }
    std::uint16_t configured_height() const noexcept { return height_; }
    // 10,000,000 / max(frame rate, 1), in 100 ns units.
    std::int64_t sample_duration() const noexcept;
    std::vector<std::size_t> input_capacities() const;
    // Extra references to every input buffer, as a decoder holding them would (tests).
    std::vector<std::shared_ptr<void>> hold_input_buffers() const;
    // Replaces the codec with a scripted one, as if opened at this size (tests).
    void use_port_for_test(std::unique_ptr<CodecPort> port, std::uint16_t width, std::uint16_t height);

  private:
    struct InputBuffer {
        AVBufferRef* buffer{nullptr};
        std::size_t capacity{0};
    };
    std::expected<InputBuffer*, MediaError> choose_input(std::size_t length);
    std::expected<void, MediaError> drain(std::optional<DecoderOutput>& slot);
    MediaError failed_call(const char* operation, int result);

    std::shared_ptr<PlaybackDevice> device_;
    std::uint16_t frame_rate_;
    DecoderThreading threading_;
    std::unique_ptr<CodecPort> port_;
    std::uint16_t width_{0};
    std::uint16_t height_{0};
    std::vector<InputBuffer> pool_;
    AVPacket* packet_{nullptr};
};

// Creates an input buffer of `capacity` bytes plus the zeroed padding. Errors: CodecError "decoder input
// buffer too large" at 2^32 bytes or more; Hresult "MFCreateMemoryBuffer" when no memory comes.
std::expected<AVBufferRef*, MediaError> create_input_buffer(std::uint64_t capacity);

}  // namespace qm::media
