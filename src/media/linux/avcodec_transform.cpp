/*
 * Adapts libavcodec's send-and-receive encoding to an event-driven transform interface. A registry
 * looks up the library's encoder and offers an activation, which creates the transform. Settings
 * are collected first, then set_output_type fixes size and rate, and set_input_type opens the
 * codec; frames are refused before that. A process_input call sends one NV12 image, moves finished
 * packets into a ring and raises events, and process_output takes the packets from that ring in
 * order. The transform has no lock, and an event can run the caller's callback inside these calls,
 * so state is updated before an event is raised.
 */
#include "media/linux/avcodec_transform.hpp"

#include <array>
#include <cstring>
#include <string>

#include "media/linux/av_log_forward.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/linux/rate_follower.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

namespace qm::media {

const char* avcodec_encoder_name(VideoCodec codec) noexcept {
    switch (codec) {
        case VideoCodec::H264:
            return "libx264";
        case VideoCodec::Hevc:
            return "libx265";
        case VideoCodec::Av1:
            return "libaom-av1";
    }
    return "";
}

namespace {

// One encoded packet presented as an output sample of one buffer.
class PacketSample final : public OutputSample, public OutputBuffer {
  public:
    PacketSample() : packet_(av_packet_alloc()) {}
    ~PacketSample() override { av_packet_free(&packet_); }
    AVPacket* packet() noexcept { return packet_; }

    std::expected<std::uint32_t, std::uint32_t> clean_point() override {
        return (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? 1u : 0u;
    }
    std::expected<std::uint32_t, std::uint32_t> total_length() override {
        return static_cast<std::uint32_t>(packet_->size);
    }
    std::expected<std::uint32_t, std::uint32_t> buffer_count() override { return 1u; }
    std::expected<OutputBuffer*, std::uint32_t> buffer(std::uint32_t index) override {
        if (index != 0) return std::unexpected(hresult::kFail);
        return static_cast<OutputBuffer*>(this);
    }
    // The span points straight into the packet, without a copy. It holds until the sample is
    // released, because free_sample may then unreference the packet for its next use.
    std::expected<std::span<const std::uint8_t>, std::uint32_t> lock() override {
        return std::span<const std::uint8_t>(packet_->data, static_cast<std::size_t>(packet_->size));
    }
    std::uint32_t unlock() override { return hresult::kOk; }

  private:
    AVPacket* packet_;
};

// Carries an event that is already known. Both users build it on the stack and pass its address to
// invoke, so a callback has to call end_get_event before it returns and must not keep the pointer.
class ImmediateResult final : public EventResult {
  public:
    explicit ImmediateResult(TransformEvent event) : event_(event) {}
    std::expected<TransformEvent, std::uint32_t> end_get_event() override { return event_; }

  private:
    TransformEvent event_;
};

// First-in, first-out queue in a fixed array. push and pop check nothing: a push when full would
// overwrite the oldest item and carry count_ past N, and a pop when empty would wrap count_
// around, so callers test full() or empty() first.
template <class T, std::size_t N>
class Ring {
  public:
    bool empty() const noexcept { return count_ == 0; }
    bool full() const noexcept { return count_ == N; }
    void push(T value) {
        // The write slot wraps: with N = 8, head_ = 6 and count_ = 3 the item goes to 9 % 8 = 1.
        items_[(head_ + count_) % N] = std::move(value);
        ++count_;
    }
    T pop() {
        T value = std::move(items_[head_]);
        items_[head_] = T{};
        head_ = (head_ + 1) % N;
        --count_;
        return value;
    }

  private:
    std::array<T, N> items_{};
    std::size_t head_{0};
    std::size_t count_{0};
};

// Given to av_buffer_create for memory that the caller's image owns: dropping the last reference
// must not free the pixels.
void noop_free(void*, std::uint8_t*) {}

// "4.2" for H.264 level_idc 42; "4.1" for HEVC general_level_idc 123.
std::string level_text(VideoCodec codec, std::uint32_t code) {
    // HEVC counts 30 per level and 3 per tenth: 123 / 30 = 4 and (123 % 30) / 3 = 1. H.264 counts
    // 10 per level, so 42 splits into 4 and 2.
    if (codec == VideoCodec::Hevc) return std::to_string(code / 30) + "." + std::to_string((code % 30) / 3);
    return std::to_string(code / 10) + "." + std::to_string(code % 10);
}

// Settings gathered by configure before the codec opens. A mean_bitrate of 0 means unset and falls
// back to the output type's average; rate_control 0 selects constant bitrate.
struct OpenConfig {
    bool low_latency{false};
    std::uint32_t b_frames{0};
    std::uint32_t rate_control{0};
    std::uint32_t mean_bitrate{0};
    std::uint32_t max_bitrate{0};
    std::uint32_t buffer_size{0};
    std::uint32_t gop_size{0};
};

class AvcodecTransform final : public EncoderTransform {
  public:
    AvcodecTransform(VideoCodec codec, const AVCodec* encoder)
        : codec_(codec),
          encoder_(encoder),
          context_(avcodec_alloc_context3(encoder)),
          frame_(av_frame_alloc()) {}
    ~AvcodecTransform() override {
        av_frame_free(&frame_);
        av_frame_free(&planar_);
        avcodec_free_context(&context_);
    }

    bool valid() const noexcept { return context_ != nullptr && frame_ != nullptr; }

    std::uint32_t unlock_async() override { return hresult::kOk; }
    std::uint32_t process_message(TransformMessage message, ImageDevice*) override {
        // Starts the cycle: the first request for input comes from here, later ones from the end
        // of process_input. Other messages are accepted without effect.
        if (message == TransformMessage::StartOfStream) queue_event({hresult::kOk, kEventNeedInput});
        return hresult::kOk;
    }
    std::expected<StreamIds, std::uint32_t> stream_ids() override {
        return std::unexpected(hresult::kNotImplemented);
    }

    std::uint32_t is_supported(EncoderProperty property) override {
        return property == EncoderProperty::Reserved ? hresult::kFalse : hresult::kOk;
    }
    std::uint32_t is_modifiable(EncoderProperty property) override {
        if (property == EncoderProperty::ForceKeyFrame) return hresult::kOk;
        const bool runtime_rate = codec_ == VideoCodec::H264 && (property == EncoderProperty::MeanBitRate ||
                                                                 property == EncoderProperty::BufferSize ||
                                                                 property == EncoderProperty::MaxBitRate);
        return runtime_rate ? hresult::kOk : hresult::kFalse;
    }
    std::uint32_t set_value(EncoderProperty property, std::uint32_t value) override {
        if (!opened_) return configure(property, value);
        if (property == EncoderProperty::ForceKeyFrame) {
            // Stays pending until the next process_input call marks its frame; a value of 0 before
            // then withdraws it.
            force_key_frame_ = value != 0;
            return hresult::kOk;
        }
        if (codec_ != VideoCodec::H264) return hresult::kNotImplemented;
        // libx264 takes changed rates between frames.
        switch (property) {
            case EncoderProperty::MeanBitRate:
                // At constant bitrate the requested mean is a target for the follower, and libx264
                // gets what commanded() returns rather than the value itself.
                if (follower_) {
                    follower_->request(value);
                    command_rate(follower_->commanded());
                    return hresult::kOk;
                }
                context_->bit_rate = value;
                if (config_.rate_control == 0) context_->rc_max_rate = value;
                return hresult::kOk;
            case EncoderProperty::MaxBitRate:
                context_->rc_max_rate = value;
                return hresult::kOk;
            case EncoderProperty::BufferSize:
                context_->rc_buffer_size = static_cast<int>(value);
                return hresult::kOk;
            default:
                return hresult::kNotImplemented;
        }
    }

    std::uint32_t set_output_type(std::uint32_t, const VideoMediaType& type) override {
        if (opened_ || type.subtype != subtype_of(codec_) || type.width == 0 || type.height == 0 ||
            type.fps_numerator == 0 || type.fps_denominator == 0) {
            return hresult::kInvalidMediaType;
        }
        output_type_ = type;
        return hresult::kOk;
    }
    std::uint32_t set_input_type(std::uint32_t, const VideoMediaType& type) override {
        // Needs the output type first, and the same size, since nothing here scales. Success opens
        // the encoder, so settings that cannot change at run time have to be in place before this
        // call.
        if (opened_ || !output_type_ || type.subtype != VideoSubtype::Nv12 ||
            type.width != output_type_->width || type.height != output_type_->height) {
            return hresult::kInvalidMediaType;
        }
        return open_codec() ? hresult::kOk : hresult::kInvalidMediaType;
    }
    std::expected<OutputStreamInfo, std::uint32_t> output_stream_info(std::uint32_t) override {
        if (!output_type_) return std::unexpected(hresult::kFail);
        // Bytes of an uncompressed 4:2:0 picture, for example 1920 x 1080 x 3 / 2 = 3110400,
        // worked out in 64 bits so that a result too large for 32 bits is capped.
        const auto pixels = static_cast<std::uint64_t>(output_type_->width) * output_type_->height;
        return OutputStreamInfo{
            static_cast<std::uint32_t>(std::min<std::uint64_t>(pixels * 3 / 2, 0xFFFFFFFFu)), true};
    }
    std::expected<VideoMediaType, std::uint32_t> output_available_type(std::uint32_t,
                                                                       std::uint32_t index) override {
        if (!output_type_ || index != 0) return std::unexpected(hresult::kFail);
        return *output_type_;
    }

    std::uint32_t begin_get_event(std::shared_ptr<EventCallback> callback) override {
        if (!callback || armed_) return hresult::kFail;
        if (!events_.empty()) {
            // The event leaves the queue before the callback runs and armed_ is still empty, so
            // the callback may ask for the next event from inside invoke.
            ImmediateResult result(events_.pop());
            callback->invoke(&result);
            return hresult::kOk;
        }
        armed_ = std::move(callback);
        return hresult::kOk;
    }

    std::uint32_t process_input(std::uint32_t, const InputSample& sample) override {
        if (!opened_) return hresult::kFail;
        const Image* image = sample.image.get();
        if (image == nullptr || image->format() != PixelFormat::Nv12 ||
            image->width() != static_cast<std::uint32_t>(context_->width) ||
            image->height() != static_cast<std::uint32_t>(context_->height)) {
            return hresult::kInvalidMediaType;
        }
        // planar_ exists only when the codec opened with YUV420P, so it also tells which way the
        // image has to be presented.
        AVFrame* frame = planar_ ? fill_planar(*image) : wrap_nv12(*image);
        if (frame == nullptr) return hresult::kFail;
        // Sample times count 100 ns units, codec time counts frames. At 30 fps a time of 333333
        // gives 0.999999, which av_rescale_q rounds to 1.
        frame->pts = av_rescale_q(sample.sample_time, AVRational{1, 10'000'000}, context_->time_base);
        frame->pict_type = force_key_frame_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        force_key_frame_ = false;
        const int sent = avcodec_send_frame(context_, frame);
        // Drops the reference to the caller's image, leaving frame_ blank for the next wrap_nv12.
        // planar_ keeps its buffer for reuse.
        if (!planar_) av_frame_unref(frame_);
        if (sent < 0) return hresult::kFail;
        for (;;) {
            std::shared_ptr<PacketSample> out = free_sample();
            const int received = avcodec_receive_packet(context_, out->packet());
            // Not an error: the encoder has no more packets until it gets another frame.
            if (received == AVERROR(EAGAIN)) break;
            if (received < 0) {
                queue_event({hresult::kFail, kEventHaveOutput});
                break;
            }
            // Eight packets are waiting untaken. This one is discarded and reported as a failure,
            // since push would overwrite the oldest.
            if (ready_.full()) {
                queue_event({hresult::kFail, kEventHaveOutput});
                break;
            }
            // The real packet size goes to the follower, and its answer sets the rate for the
            // frames after this one. The size has to be read before out is moved away.
            if (follower_) command_rate(follower_->on_frame(static_cast<std::size_t>(out->packet()->size)));
            ready_.push(std::move(out));
            // Raised after the push because an armed callback runs inside queue_event and may call
            // process_output straight away.
            queue_event({hresult::kOk, kEventHaveOutput});
        }
        // Raised last, also after a failed receive, so that the cycle goes on. The frame is
        // released and the loop is over by the time a callback could send the next input.
        queue_event({hresult::kOk, kEventNeedInput});
        return hresult::kOk;
    }

    std::uint32_t process_output(OutputDataBuffer& buffer) override {
        if (ready_.empty()) return hresult::kTransformNeedMoreInput;
        std::shared_ptr<PacketSample> out = ready_.pop();
        buffer.status = 0;
        // A caller that brings a MemoryOutputSample gets the bytes copied into it; with another
        // kind of sample, or none, the packet sample itself is handed over below.
        if (auto* own = dynamic_cast<MemoryOutputSample*>(buffer.sample.get())) {
            if (!own->assign(std::span<const std::uint8_t>(out->packet()->data,
                                                           static_cast<std::size_t>(out->packet()->size)),
                             (out->packet()->flags & AV_PKT_FLAG_KEY) != 0)) {
                buffer.status = hresult::kOutputIncomplete;
            }
            return hresult::kOk;
        }
        // If the sample is pooled, samples_ keeps its own reference, and free_sample leaves the
        // packet alone until the caller lets go of this one.
        buffer.sample = std::move(out);
        return hresult::kOk;
    }

  private:
    std::uint32_t configure(EncoderProperty property, std::uint32_t value) {
        switch (property) {
            case EncoderProperty::LowLatencyMode:
                config_.low_latency = value != 0;
                break;
            case EncoderProperty::DefaultBPictureCount:
                config_.b_frames = value;
                break;
            case EncoderProperty::RateControlMode:
                if (value > 1) return hresult::kInvalidMediaType;
                config_.rate_control = value;
                break;
            case EncoderProperty::MeanBitRate:
                config_.mean_bitrate = value;
                break;
            case EncoderProperty::MaxBitRate:
                config_.max_bitrate = value;
                break;
            case EncoderProperty::BufferSize:
                config_.buffer_size = value;
                break;
            case EncoderProperty::GopSize:
                config_.gop_size = value;
                break;
            case EncoderProperty::ForceKeyFrame:
                force_key_frame_ = value != 0;
                break;
            case EncoderProperty::Reserved:
                return hresult::kNotImplemented;
        }
        return hresult::kOk;
    }

    bool open_codec() {
        forward_av_log();
        const VideoMediaType& type = *output_type_;
        // Whole frames per second: 30000 / 1001 gives 29, and a rate below one frame per second
        // gives 0 and is refused.
        const int fps = static_cast<int>(type.fps_numerator / type.fps_denominator);
        if (fps <= 0) return false;
        context_->width = static_cast<int>(type.width);
        context_->height = static_cast<int>(type.height);
        context_->time_base = AVRational{1, fps};
        context_->framerate = AVRational{fps, 1};
        // libx264 reads NV12 as it comes; the other encoders get planar chroma, and the choice
        // made here decides further down whether planar_ is allocated.
        context_->pix_fmt = codec_ == VideoCodec::H264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        context_->gop_size = static_cast<int>(config_.gop_size);
        context_->max_b_frames = static_cast<int>(config_.b_frames);
        const std::uint32_t mean =
            config_.mean_bitrate ? config_.mean_bitrate : type.average_bitrate.value_or(0);
        context_->bit_rate = mean;
        context_->rc_max_rate = config_.rate_control == 0 ? mean : config_.max_bitrate;
        // libavcodec's libaom wrapper picks constant bitrate when minimum, maximum and mean rate
        // are equal and not zero.
        if (codec_ == VideoCodec::Av1 && config_.rate_control == 0) context_->rc_min_rate = mean;
        context_->rc_buffer_size = static_cast<int>(config_.buffer_size);
        context_->color_primaries = AVCOL_PRI_BT709;
        context_->color_trc = AVCOL_TRC_BT709;
        context_->colorspace = AVCOL_SPC_BT709;
        context_->color_range = AVCOL_RANGE_MPEG;
        context_->thread_count = 0;

        AVDictionary* options = nullptr;
        switch (codec_) {
            case VideoCodec::H264:
                av_dict_set(&options, "preset", "veryfast", 0);
                if (config_.low_latency) av_dict_set(&options, "tune", "zerolatency", 0);
                av_dict_set(&options, "profile", "high", 0);
                if (type.level) av_dict_set(&options, "level", level_text(codec_, *type.level).c_str(), 0);
                av_dict_set(&options, "forced-idr", "1", 0);
                if (config_.rate_control == 0) {
                    // Constant bitrate: the follower keeps the long-run rate, so libx264's own catching up on
                    // its running total (which pulls each second after a rate change toward the old rate) is
                    // turned off; its buffer still bounds every frame.
                    av_dict_set(&options, "x264-params", "ratetol=100", 0);
                    follower_.emplace(static_cast<std::uint32_t>(fps), mean);
                    // Replaces the rates set above, so that libx264 opens with the follower's rate
                    // instead of the plain mean.
                    context_->bit_rate = follower_->commanded();
                    context_->rc_max_rate = context_->bit_rate;
                }
                break;
            case VideoCodec::Hevc: {
                av_dict_set(&options, "preset", "ultrafast", 0);
                if (config_.low_latency) av_dict_set(&options, "tune", "zerolatency", 0);
                av_dict_set(&options, "profile", "main", 0);
                av_dict_set(&options, "forced-idr", "1", 0);
                // No look-ahead, no B-frames and a single frame thread, whatever low_latency and
                // b_frames say, so that x265 holds no frame back. repeat-headers puts the
                // parameter sets before each key frame.
                std::string params =
                    "log-level=error:repeat-headers=1:frame-threads=1:rc-lookahead=0:bframes=0";
                if (type.level) params += ":level-idc=" + level_text(codec_, *type.level);
                av_dict_set(&options, "x265-params", params.c_str(), 0);
                break;
            }
            case VideoCodec::Av1:
                av_dict_set(&options, "usage", "realtime", 0);
                av_dict_set(&options, "cpu-used", "8", 0);
                av_dict_set(&options, "lag-in-frames", "0", 0);
                av_dict_set(&options, "row-mt", "1", 0);
                break;
        }
        const int opened = avcodec_open2(context_, encoder_, &options);
        // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed
        // on success and failure alike.
        av_dict_free(&options);
        if (opened < 0) return false;
        if (context_->pix_fmt == AV_PIX_FMT_YUV420P) {
            planar_ = av_frame_alloc();
            if (planar_ == nullptr) return false;
            planar_->format = AV_PIX_FMT_YUV420P;
            planar_->width = context_->width;
            planar_->height = context_->height;
            if (av_frame_get_buffer(planar_, 0) < 0) return false;
        }
        opened_ = true;
        return true;
    }

    // The NV12 image itself, without a copy: the encoder reads it inside avcodec_send_frame and the
    // receive loop that follows, while the caller holds the image.
    AVFrame* wrap_nv12(const Image& image) {
        auto* base = const_cast<std::uint8_t*>(image.plane(0));
        const std::size_t bytes = image.stride(0) * image.height() + image.stride(1) * image.plane_rows(1);
        // A frame without buf[0] is not reference counted, and avcodec_send_frame would then copy
        // the pixels. The read-only flag marks the memory as not writable, which the const_cast
        // above hides from the type system.
        frame_->buf[0] = av_buffer_create(base, bytes, noop_free, nullptr, AV_BUFFER_FLAG_READONLY);
        if (frame_->buf[0] == nullptr) return nullptr;
        frame_->format = AV_PIX_FMT_NV12;
        frame_->width = context_->width;
        frame_->height = context_->height;
        frame_->data[0] = base;
        frame_->data[1] = const_cast<std::uint8_t*>(image.plane(1));
        frame_->linesize[0] = static_cast<int>(image.stride(0));
        frame_->linesize[1] = static_cast<int>(image.stride(1));
        return frame_;
    }

    // Encoders that take planar 4:2:0 get the chroma plane split into U and V.
    AVFrame* fill_planar(const Image& image) {
        // The encoder may still hold a reference to the buffer of an earlier frame; in that case
        // the frame gets a fresh buffer instead of being overwritten under it.
        if (av_frame_make_writable(planar_) < 0) return nullptr;
        const std::size_t width = image.width();
        for (std::size_t row = 0; row < image.height(); ++row) {
            std::memcpy(planar_->data[0] + row * static_cast<std::size_t>(planar_->linesize[0]),
                        image.plane(0) + row * image.stride(0), width);
        }
        for (std::size_t row = 0; row < image.plane_rows(1); ++row) {
            const std::uint8_t* uv = image.plane(1) + row * image.stride(1);
            std::uint8_t* u = planar_->data[1] + row * static_cast<std::size_t>(planar_->linesize[1]);
            std::uint8_t* v = planar_->data[2] + row * static_cast<std::size_t>(planar_->linesize[2]);
            // Interleaved bytes U0 V0 U1 V1 go to u[0], v[0], u[1], v[1]; a width of 1920 makes
            // 960 pairs.
            for (std::size_t x = 0; x < width / 2; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
        return planar_;
    }

    // The rate given to libx264, mean and maximum alike (constant bitrate); libavcodec hands a change of
    // a whole kbit/s to the encoder before the next frame.
    void command_rate(std::uint32_t rate) {
        context_->bit_rate = rate;
        context_->rc_max_rate = rate;
    }

    // Finds a sample for the next packet: an idle pooled one, then an empty pool slot, then a
    // sample outside the pool.
    std::shared_ptr<PacketSample> free_sample() {
        for (auto& sample : samples_) {
            // A count of 1 means that samples_ alone holds it: neither ready_ nor the caller still
            // uses the packet.
            if (sample && sample.use_count() == 1) {
                av_packet_unref(sample->packet());
                return sample;
            }
        }
        for (auto& sample : samples_) {
            if (!sample) {
                sample = std::make_shared<PacketSample>();
                return sample;
            }
        }
        // All four pooled samples are in use. This one belongs to its holders alone and is freed
        // with the last of them.
        return std::make_shared<PacketSample>();
    }

    // Either a request is armed or events wait, never both: begin_get_event arms only on an empty
    // queue, and events are stored only when nothing is armed. That keeps them in order.
    void queue_event(TransformEvent event) {
        if (armed_) {
            // Moved out before invoke, so that the callback can arm the next request;
            // begin_get_event refuses while armed_ is set.
            auto callback = std::move(armed_);
            ImmediateResult result(event);
            callback->invoke(&result);
            return;
        }
        if (events_.full()) (void)events_.pop();
        events_.push(event);
    }

    VideoCodec codec_;
    const AVCodec* encoder_;
    AVCodecContext* context_;
    AVFrame* frame_;
    AVFrame* planar_{nullptr};
    OpenConfig config_;
    std::optional<RateFollower> follower_;  // H.264 at constant bitrate
    std::optional<VideoMediaType> output_type_;
    bool opened_{false};
    bool force_key_frame_{false};
    std::shared_ptr<EventCallback> armed_;
    Ring<TransformEvent, 16> events_;
    Ring<std::shared_ptr<PacketSample>, 8> ready_;
    std::array<std::shared_ptr<PacketSample>, 4> samples_{};
};

// The encoder pointer refers to a static descriptor of libavcodec, so it is never freed here. Each
// activate call makes an independent transform.
class AvcodecActivation final : public EncoderActivation {
  public:
    AvcodecActivation(VideoCodec codec, const AVCodec* encoder) : codec_(codec), encoder_(encoder) {}
    std::optional<std::string> vendor_id_attribute() override { return "VEN_0000"; }
    std::optional<std::string> friendly_name() override {
        if (encoder_->long_name == nullptr) return std::nullopt;
        return std::string(encoder_->long_name);
    }
    std::expected<std::unique_ptr<EncoderTransform>, std::uint32_t> activate() override {
        auto transform = std::make_unique<AvcodecTransform>(codec_, encoder_);
        if (!transform->valid()) return std::unexpected(hresult::kFail);
        return std::unique_ptr<EncoderTransform>(std::move(transform));
    }
    std::uint32_t shutdown() override { return hresult::kOk; }

  private:
    VideoCodec codec_;
    const AVCodec* encoder_;
};

class AvcodecRegistry final : public EncoderRegistry {
  public:
    std::expected<std::vector<std::unique_ptr<EncoderActivation>>, std::uint32_t> enumerate(
        VideoCodec codec, std::uint64_t adapter_luid) override {
        std::vector<std::unique_ptr<EncoderActivation>> out;
        if (adapter_luid != kCpuAdapterLuid) return out;
        // The lookup gives null when libavcodec was built without this encoder; the list then
        // stays empty, which the caller sees as no candidate rather than an error.
        if (const AVCodec* encoder = avcodec_find_encoder_by_name(avcodec_encoder_name(codec))) {
            out.push_back(std::make_unique<AvcodecActivation>(codec, encoder));
        }
        return out;
    }
};

}  // namespace

std::shared_ptr<EncoderRegistry> make_avcodec_registry() {
    return std::make_shared<AvcodecRegistry>();
}

}  // namespace qm::media
