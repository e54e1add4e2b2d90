/*
 * Turns H.264 access units into pictures. `feed` copies a unit into a reference-counted pool
 * buffer, sends it to the codec as a packet and drains the codec, which also happens when the
 * codec refuses the packet. The frame index goes through the codec as a timestamp in 100 ns units
 * and is worked out again from it on the way out. `open` has to succeed before `feed`, which
 * refuses to run while `port_` is null. Pictures and input buffers are held by reference count, so
 * they can outlive the decoder object.
 */
#include "media/linux/avcodec_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "media/linux/av_log_forward.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace qm::media {

namespace {

constexpr std::size_t kPoolLimit = 4;
constexpr std::size_t kMinimumCapacity = 65'536;
constexpr int kSendAttempts = 8;
// Bounds the receive calls of one drain, including the last one that finds nothing more.
constexpr int kDrainPasses = 8;

// libavcodec's own decoder behind the port.
class AvcodecPort final : public CodecPort {
  public:
    // Takes ownership of the context; the destructor frees it.
    explicit AvcodecPort(AVCodecContext* context) : context_(context) {}
    ~AvcodecPort() override { avcodec_free_context(&context_); }
    int send(const AVPacket* packet) override { return avcodec_send_packet(context_, packet); }
    int receive(AVFrame* frame) override { return avcodec_receive_frame(context_, frame); }
    void flush() override { avcodec_flush_buffers(context_); }

  private:
    AVCodecContext* context_;
};

// AVERROR(ENOMEM) is -12 and becomes from_os_error(12); AVERROR_INVALIDDATA lies far below -4096
// and gives kFail.
std::uint32_t status_of(int result) {
    // An errno-style error keeps its number; libavcodec's own tags are a general failure.
    if (result < 0 && result > -4096) return hresult::from_os_error(-result);
    return hresult::kFail;
}

// An exact power of two comes back unchanged and 0 gives 1; 70,000 gives 131,072.
std::size_t power_of_two_at_least(std::size_t length) {
    std::size_t capacity = 1;
    while (capacity < length) capacity <<= 1;
    return capacity;
}

}  // namespace

// The caller owns the returned reference and must unref it. `capacity` leaves out the padding, so
// `feed` can zero the padding even behind a unit that fills the buffer completely.
std::expected<AVBufferRef*, MediaError> create_input_buffer(std::uint64_t capacity) {
    if (capacity >= (std::uint64_t{1} << 32))
        return std::unexpected(MediaError::codec_error("decoder input buffer too large"));
    AVBufferRef* buffer = av_buffer_allocz(static_cast<std::size_t>(capacity) + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buffer) return std::unexpected(MediaError::hresult("MFCreateMemoryBuffer", hresult::kFail));
    return buffer;
}

H264Decoder::H264Decoder(std::shared_ptr<PlaybackDevice> device, std::uint16_t frame_rate,
                         DecoderThreading threading)
    : device_(std::move(device)), frame_rate_(frame_rate), threading_(threading), packet_(av_packet_alloc()) {
    // `choose_input` hands out pointers into the pool. With this much reserved and the size held
    // to kPoolLimit, push_back never moves the entries.
    pool_.reserve(kPoolLimit);
}

H264Decoder::~H264Decoder() {
    close();
    // Gives up only the pool's own references; a buffer still held through `hold_input_buffers`
    // keeps its memory.
    for (InputBuffer& entry : pool_) av_buffer_unref(&entry.buffer);
    av_packet_free(&packet_);
}

// 60 fps gives 166,666 and a rate of 0 gives 10,000,000. Even the highest 16-bit rate gives 152,
// so dividing by the result is always possible.
std::int64_t H264Decoder::sample_duration() const noexcept {
    return 10'000'000 / std::max<std::int64_t>(frame_rate_, 1);
}

// Leaves `width_` and `height_` as they were; `open` tests `port_` first, so the old size cannot
// turn a needed re-open into a mere flush.
void H264Decoder::close() noexcept {
    if (!port_) return;
    port_->send(nullptr);  // end of stream; the result does not matter
    port_.reset();
}

// A lost device takes precedence over the codec's own code, so the caller sees the loss and not a
// follow-up error.
MediaError H264Decoder::failed_call(const char* operation, int result) {
    if (device_->lost()) return MediaError::device_lost();
    return MediaError::from_failed_call(operation, status_of(result), DeviceLossSet::Full);
}

// Succeeds without a decoder too, as long as the device check passes.
std::expected<void, MediaError> H264Decoder::flush() {
    if (auto checked = device_->check("IMFTransform::ProcessMessage"); !checked) return checked;
    if (port_) port_->flush();
    return {};
}

std::expected<void, MediaError> H264Decoder::open(std::uint16_t width, std::uint16_t height) {
    forward_av_log();
    if (port_ && width == width_ && height == height_) return flush();
    // The old decoder is gone from here on, so a failure below leaves none configured and `feed`
    // refuses until an `open` succeeds.
    close();

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return std::unexpected(MediaError::no_hardware_decoder(VideoCodec::H264));
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return std::unexpected(MediaError::hresult("IMFTransform::GetAttributes", 0));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->width = width;
    context->height = height;
    if (threading_ == DecoderThreading::Single) {
        context->thread_count = 1;
    } else {
        // 0 lets libavcodec choose the number of threads. Restricting the type to slices rules out
        // frame threading, which delays output.
        context->thread_count = 0;
        context->thread_type = FF_THREAD_SLICE;
    }
    // The port owns the context from here, so each early return below frees it.
    auto port = std::make_unique<AvcodecPort>(context);
    if (avcodec_open2(context, codec, nullptr) < 0)
        return std::unexpected(MediaError::no_hardware_decoder(VideoCodec::H264));
    if (auto checked = device_->check("BEGIN_STREAMING"); !checked) return checked;
    if (auto checked = device_->check("START_OF_STREAM"); !checked) return checked;
    port_ = std::move(port);
    width_ = width;
    height_ = height;
    return {};
}

// Recording the size makes a later `open` at that size flush the scripted port instead of
// replacing it.
void H264Decoder::use_port_for_test(std::unique_ptr<CodecPort> port, std::uint16_t width,
                                    std::uint16_t height) {
    close();
    port_ = std::move(port);
    width_ = width;
    height_ = height;
}

std::vector<std::size_t> H264Decoder::input_capacities() const {
    std::vector<std::size_t> capacities;
    for (const InputBuffer& entry : pool_) capacities.push_back(entry.capacity);
    return capacities;
}

// Each extra reference raises a buffer's count above 1, which `choose_input` takes as in use until
// the returned pointer is released.
std::vector<std::shared_ptr<void>> H264Decoder::hold_input_buffers() const {
    std::vector<std::shared_ptr<void>> held;
    for (const InputBuffer& entry : pool_) {
        held.emplace_back(av_buffer_ref(entry.buffer), [](void* ref) {
            auto* buffer = static_cast<AVBufferRef*>(ref);
            av_buffer_unref(&buffer);
        });
    }
    return held;
}

// Prefers a free buffer that is large enough, then replaces a free one that is too small, and only
// then grows the pool. A 70,000-byte unit that finds just a free 65,536-byte buffer turns that
// entry into one of 131,072 bytes.
std::expected<H264Decoder::InputBuffer*, MediaError> H264Decoder::choose_input(std::size_t length) {
    // A count of 1 means that only the pool still refers to the buffer, so overwriting it cannot
    // disturb a packet inside the decoder.
    auto is_free = [](const InputBuffer& entry) { return av_buffer_get_ref_count(entry.buffer) == 1; };
    for (InputBuffer& entry : pool_) {
        if (is_free(entry) && entry.capacity >= length) return &entry;
    }
    const std::size_t capacity = std::max(power_of_two_at_least(length), kMinimumCapacity);
    for (InputBuffer& entry : pool_) {
        if (!is_free(entry)) continue;
        // Made before the old buffer is released, so a failed allocation leaves the entry usable.
        auto made = create_input_buffer(capacity);
        if (!made) return std::unexpected(made.error());
        av_buffer_unref(&entry.buffer);
        entry = InputBuffer{*made, capacity};
        return &entry;
    }
    if (pool_.size() < kPoolLimit) {
        auto made = create_input_buffer(capacity);
        if (!made) return std::unexpected(made.error());
        pool_.push_back(InputBuffer{*made, capacity});
        return &pool_.back();
    }
    return std::unexpected(MediaError::codec_error("every decoder input buffer is still in use"));
}

// Receives until the codec has nothing more, each picture replacing the one before it in `slot`. A
// slot that was filled earlier keeps its picture when this drain yields none.
std::expected<void, MediaError> H264Decoder::drain(std::optional<DecoderOutput>& slot) {
    for (int pass = 1;; ++pass) {
        if (pass > kDrainPasses)
            return std::unexpected(MediaError::codec_error("decoder returned too many pictures"));
        if (auto checked = device_->check("IMFTransform::ProcessOutput"); !checked) return checked;
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return std::unexpected(MediaError::hresult("IMFTransform::ProcessOutput", hresult::kFail));
        // Wrapped before the receive call, so every return below frees the frame.
        std::shared_ptr<const AVFrame> held(frame, [](const AVFrame* f) {
            auto* owned = const_cast<AVFrame*>(f);
            av_frame_free(&owned);
        });
        const int result = port_->receive(frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return {};
        if (result < 0) return std::unexpected(failed_call("IMFTransform::ProcessOutput", result));
        if (!frame->data[0]) return std::unexpected(MediaError::codec_error("decoder returned no sample"));
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
            return std::unexpected(MediaError::no_hardware_decoder(VideoCodec::H264));
        }
        DecoderOutput output;
        // These pointers lead into the frame's own memory and are valid only while `output.frame`
        // is held.
        for (int plane = 0; plane < 3; ++plane) {
            output.image.planes[plane] = frame->data[plane];
            output.image.strides[plane] = frame->linesize[plane];
        }
        output.image.width = static_cast<std::uint16_t>(frame->width);
        output.image.height = static_cast<std::uint16_t>(frame->height);
        const std::int64_t duration = sample_duration();
        const std::int64_t pts = frame->pts == AV_NOPTS_VALUE ? -1 : frame->pts;
        // Adding half a duration rounds to the nearest index, with the sum held at the maximum
        // instead of overflowing. At 60 fps, pts 1,166,662 + 83,333 = 1,249,995, and divided by
        // 166,666 that gives 7. A missing or negative pts gives -1.
        const std::int64_t half = duration / 2;
        const std::int64_t sum = pts > std::numeric_limits<std::int64_t>::max() - half
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : pts + half;
        output.frame_index = pts < 0 ? -1 : sum / duration;
        output.frame = std::move(held);
        slot = std::move(output);  // the picture already in the slot is released
    }
}

std::expected<std::optional<DecoderOutput>, MediaError> H264Decoder::feed(std::span<const std::uint8_t> unit,
                                                                          std::uint64_t frame_index,
                                                                          bool key_frame) {
    if (!port_) return std::unexpected(MediaError::codec_error("decoder not configured"));
    const std::int64_t duration = sample_duration();
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // Index and time both saturate at the int64 maximum instead of wrapping to a negative value.
    // At 60 fps index 7 becomes 7 * 166,666 = 1,166,662, which `drain` turns back into 7.
    const std::int64_t index =
        frame_index > static_cast<std::uint64_t>(limit) ? limit : static_cast<std::int64_t>(frame_index);
    const std::int64_t time = index > limit / duration ? limit : index * duration;

    auto chosen = choose_input(unit.size());
    if (!chosen) return std::unexpected(chosen.error());
    InputBuffer& input = **chosen;
    if (unit.size() >= (std::uint64_t{1} << 32) || unit.size() > input.capacity) {
        return std::unexpected(MediaError::codec_error("access unit larger than the decoder input buffer"));
    }
    std::memcpy(input.buffer->data, unit.data(), unit.size());
    // Has to be cleared for each unit, since a reused buffer may hold bytes of an earlier, longer
    // unit here.
    std::memset(input.buffer->data + unit.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);

    av_packet_unref(packet_);
    // The packet gets a reference of its own, and each exit below drops it. The buffer is then
    // free again as soon as the decoder lets go of any reference it kept.
    packet_->buf = av_buffer_ref(input.buffer);
    packet_->data = input.buffer->data;
    packet_->size = static_cast<int>(unit.size());
    packet_->pts = time;
    packet_->dts = time;
    packet_->duration = duration;
    packet_->flags = key_frame ? AV_PKT_FLAG_KEY : 0;

    // Lives across all attempts, so a picture drained after a refusal is still returned if the
    // later drains bring no newer one.
    std::optional<DecoderOutput> slot;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (auto checked = device_->check("IMFTransform::ProcessInput"); !checked) {
            av_packet_unref(packet_);
            return std::unexpected(checked.error());
        }
        const int result = port_->send(packet_);
        if (result == 0) {
            av_packet_unref(packet_);
            if (auto drained = drain(slot); !drained) return std::unexpected(drained.error());
            // An empty slot is a success: the unit was accepted but no picture has come out yet.
            return slot;
        }
        if (result != AVERROR(EAGAIN)) {
            av_packet_unref(packet_);
            return std::unexpected(failed_call("IMFTransform::ProcessInput", result));
        }
        // EAGAIN means the codec wants its output taken first. Draining makes room, and the next
        // attempt sends the same packet again.
        if (auto drained = drain(slot); !drained) {
            av_packet_unref(packet_);
            return std::unexpected(drained.error());
        }
    }
    av_packet_unref(packet_);
    return std::unexpected(MediaError::codec_error("decoder does not accept input"));
}

}  // namespace qm::media
