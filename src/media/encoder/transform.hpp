#pragma once
// The encoder transform: the asynchronous shape every video encoder back end presents to the encode thread.
//
// A transform is found in a registry (candidates per codec and adapter, in preference order), activated,
// configured through its codec properties and media types (output before input), and then driven by
// events: the transform announces that it wants input (kEventNeedInput) and that output is ready
// (kEventHaveOutput); the encode thread arms one event request at a time with `begin_get_event`, and the
// transform answers each request once by invoking the callback, on any thread (possibly inside the call
// that makes the event due). Calls answer with 32-bit status codes of the media layers' shape
// (media/error.hpp `hresult::`), 0 for success.
//
// The libavcodec back end (media/linux/avcodec_transform.hpp) encodes synchronously inside process_input
// and answers exactly one output per input; tests script transforms of their own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/device.hpp"
#include "media/error.hpp"

namespace qm::media {

namespace hresult {
inline constexpr std::uint32_t kInvalidMediaType = 0xC00D36B4;  // a media type the transform refuses
inline constexpr std::uint32_t kOutputIncomplete = 0x01000000;  // output buffer status: more to come
}  // namespace hresult

// Codec properties, by number.
enum class EncoderProperty : std::uint8_t {
    LowLatencyMode = 0,        // bool
    DefaultBPictureCount = 1,  // u32
    RateControlMode = 2,       // u32: 0 constant bitrate, 1 peak-constrained variable bitrate
    MeanBitRate = 3,           // u32 bit/s
    MaxBitRate = 4,            // u32 bit/s
    BufferSize = 5,            // u32 bits
    GopSize = 6,               // u32 frames
    ForceKeyFrame = 7,         // u32 1: the next input becomes a key frame
    Reserved = 8,              // probed only
};
inline constexpr std::size_t kEncoderPropertyCount = 9;

enum class VideoSubtype : std::uint8_t { Nv12, H264, Hevc, Av1 };
VideoSubtype subtype_of(VideoCodec codec) noexcept;

struct VideoMediaType {
    VideoSubtype subtype{VideoSubtype::Nv12};
    std::uint32_t width{0};
    std::uint32_t height{0};
    std::uint32_t fps_numerator{0};
    std::uint32_t fps_denominator{1};
    std::uint32_t pixel_aspect_numerator{1};
    std::uint32_t pixel_aspect_denominator{1};
    std::uint32_t interlace_mode{2};     // progressive
    std::uint32_t primaries{2};          // BT.709
    std::uint32_t transfer_function{5};  // BT.709
    std::uint32_t yuv_matrix{1};         // BT.709
    std::uint32_t nominal_range{2};      // 16..235
    std::optional<std::uint32_t> average_bitrate;
    std::optional<std::uint32_t> profile;
    std::optional<std::uint32_t> level;
    friend bool operator==(const VideoMediaType&, const VideoMediaType&) = default;
};

enum class TransformMessage : std::uint32_t {
    SetDeviceManager = 2,
    BeginStreaming = 0x10000000,
    EndStreaming = 0x10000001,
    StartOfStream = 0x10000003,
};

inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;
inline constexpr std::uint32_t kEventDrainComplete = 603;

// An event as the transform delivers it: a failure status means the transform failed.
struct TransformEvent {
    std::uint32_t status{0};
    std::uint32_t type{0};
};

// What a callback gets for one finished event request.
class EventResult {
  public:
    virtual ~EventResult() = default;
    // Errors: the status code of the failure.
    virtual std::expected<TransformEvent, std::uint32_t> end_get_event() = 0;
};

class EventCallback {
  public:
    virtual ~EventCallback() = default;
    // Called once per armed request, on any thread; never fails (its outcome travels elsewhere).
    virtual void invoke(EventResult* result) noexcept = 0;
};

// One input picture: an NV12 image of the encoder's size with its time and duration (100 ns units).
struct InputSample {
    ImageRef image;
    std::int64_t sample_time{0};
    std::int64_t duration{0};
};

// A contiguous piece of an output sample.
class OutputBuffer {
  public:
    virtual ~OutputBuffer() = default;
    // The bytes; a success may come with no data. Errors: status code.
    virtual std::expected<std::span<const std::uint8_t>, std::uint32_t> lock() = 0;
    virtual std::uint32_t unlock() = 0;
};

class OutputSample {
  public:
    virtual ~OutputSample() = default;
    // Whether the sample starts a clean (key) point. Errors: status code (then it is not a key frame).
    virtual std::expected<std::uint32_t, std::uint32_t> clean_point() = 0;
    virtual std::expected<std::uint32_t, std::uint32_t> total_length() = 0;
    virtual std::expected<std::uint32_t, std::uint32_t> buffer_count() = 0;
    // A success may give no buffer (null).
    virtual std::expected<OutputBuffer*, std::uint32_t> buffer(std::uint32_t index) = 0;
};

// An output sample of one memory buffer that the caller supplies for transforms that do not provide their
// own samples; the transform writes into it with `assign`.
class MemoryOutputSample final : public OutputSample, public OutputBuffer {
  public:
    explicit MemoryOutputSample(std::size_t capacity) { bytes_.reserve(capacity); }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    // False when the bytes do not fit the capacity.
    bool assign(std::span<const std::uint8_t> bytes, bool key_frame);

    std::expected<std::uint32_t, std::uint32_t> clean_point() override { return key_frame_ ? 1u : 0u; }
    std::expected<std::uint32_t, std::uint32_t> total_length() override {
        return static_cast<std::uint32_t>(bytes_.size());
    }
    std::expected<std::uint32_t, std::uint32_t> buffer_count() override { return 1u; }
    std::expected<OutputBuffer*, std::uint32_t> buffer(std::uint32_t index) override;
    std::expected<std::span<const std::uint8_t>, std::uint32_t> lock() override {
        return std::span<const std::uint8_t>(bytes_);
    }
    std::uint32_t unlock() override { return hresult::kOk; }

  private:
    std::vector<std::uint8_t> bytes_;
    bool key_frame_{false};
};

struct OutputDataBuffer {
    std::uint32_t stream_id{0};
    std::shared_ptr<OutputSample> sample;  // in: the caller's sample, if any; out: the output
    std::uint32_t status{0};
};

struct OutputStreamInfo {
    std::uint32_t size{0};  // bytes of the largest output sample it expects
    bool provides_samples{false};
};

struct StreamIds {
    std::uint32_t input{0};
    std::uint32_t output{0};
};

class EncoderTransform {
  public:
    virtual ~EncoderTransform() = default;

    virtual std::uint32_t unlock_async() = 0;
    // `device` only for SetDeviceManager: the image device the input pictures live on.
    virtual std::uint32_t process_message(TransformMessage message, ImageDevice* device) = 0;
    // kNotImplemented: the streams are 0 and 0.
    virtual std::expected<StreamIds, std::uint32_t> stream_ids() = 0;

    // The codec properties. is_supported: kOk, kFalse (not supported) or a failure; is_modifiable: kOk
    // when it can be changed. Values are u32 (a bool true is 1).
    virtual std::uint32_t is_supported(EncoderProperty property) = 0;
    virtual std::uint32_t is_modifiable(EncoderProperty property) = 0;
    virtual std::uint32_t set_value(EncoderProperty property, std::uint32_t value) = 0;

    virtual std::uint32_t set_output_type(std::uint32_t stream, const VideoMediaType& type) = 0;
    virtual std::uint32_t set_input_type(std::uint32_t stream, const VideoMediaType& type) = 0;
    virtual std::expected<OutputStreamInfo, std::uint32_t> output_stream_info(std::uint32_t stream) = 0;
    virtual std::expected<VideoMediaType, std::uint32_t> output_available_type(std::uint32_t stream,
                                                                               std::uint32_t index) = 0;

    // Arms one event request, answered through `callback` once an event is due.
    virtual std::uint32_t begin_get_event(std::shared_ptr<EventCallback> callback) = 0;
    virtual std::uint32_t process_input(std::uint32_t stream, const InputSample& sample) = 0;
    // kTransformNeedMoreInput when nothing is ready; kTransformStreamChange when the output type changed.
    virtual std::uint32_t process_output(OutputDataBuffer& buffer) = 0;
};

// One candidate of a registry, not yet activated.
class EncoderActivation {
  public:
    virtual ~EncoderActivation() = default;
    // "VEN_xxxx" naming the vendor of the hardware it drives; nothing when missing or unreadable.
    virtual std::optional<std::string> vendor_id_attribute() = 0;
    virtual std::optional<std::string> friendly_name() = 0;
    // Errors: status code.
    virtual std::expected<std::unique_ptr<EncoderTransform>, std::uint32_t> activate() = 0;
    // Ends what activate made; the result is ignored by callers.
    virtual std::uint32_t shutdown() = 0;
};

class EncoderRegistry {
  public:
    virtual ~EncoderRegistry() = default;
    // The encoders of `codec` taking NV12 on the adapter, in preference order (entries may be null).
    // Errors: status code.
    virtual std::expected<std::vector<std::unique_ptr<EncoderActivation>>, std::uint32_t> enumerate(
        VideoCodec codec, std::uint64_t adapter_luid) = 0;
};

}  // namespace qm::media
