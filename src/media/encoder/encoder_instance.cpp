/*
 * Pushes pictures one at a time through an event-driven transform and gives one outcome for each.
 * After start has opened the stream, encode_one_frame applies waiting control requests, collects
 * an input credit, submits the picture and waits for its output. Unused credits, a bitrate held
 * back by the rate limit and the demand for a key frame carry over from one picture to the next.
 * An error leaves the instance in place, and stop, also run by the destructor, ends the stream and
 * lets go of the encoder and cached images.
 */
#include "media/encoder/encoder_instance.hpp"

#include <limits>

namespace qm::media {

namespace {
constexpr std::int64_t kHundredNsPerSecond = 10'000'000;
// Caps each of the two event loops separately, so a transform that keeps sending other events
// cannot hold the thread forever. At 500 ms per wait, one loop lasts at most about 32 seconds.
constexpr int kMaxEventsPerWait = 64;
// Four output events without a sample are tolerated for one picture; the fifth is an error.
constexpr int kMaxEmptyAnswers = 5;
}  // namespace

EncoderInstance::EncoderInstance(HardwareEncoder encoder, std::shared_ptr<EncoderControl> control,
                                 rt::Instant epoch, std::shared_ptr<rt::Clock> clock)
    : encoder_(std::move(encoder)), epoch_(epoch), clock_(std::move(clock)), control_(std::move(control)) {}

EncoderInstance::~EncoderInstance() { stop(); }

std::expected<std::unique_ptr<EncoderInstance>, MediaError> EncoderInstance::start(
    HardwareEncoder encoder, std::shared_ptr<EncoderControl> control, rt::Instant epoch,
    std::shared_ptr<rt::Clock> clock) {
    auto slot = EncoderEventSlot::create();
    if (!slot) return std::unexpected(slot.error());
    // Built before the first message is sent, so the error returns below destroy the instance and
    // its destructor releases the encoder.
    std::unique_ptr<EncoderInstance> instance(
        new EncoderInstance(std::move(encoder), std::move(control), epoch, std::move(clock)));
    instance->slot_ = std::move(*slot);
    instance->callback_ = std::make_shared<EncoderEventCallback>(instance->slot_);
    // Left null when the transform brings its own samples, which is how the drain knows not to
    // offer one.
    if (!instance->encoder_.provides_samples) {
        instance->own_sample_ = std::make_shared<MemoryOutputSample>(instance->encoder_.output_buffer_size);
    }
    EncoderTransform& t = *instance->encoder_.transform;
    if (auto code = t.process_message(TransformMessage::BeginStreaming, nullptr); code != hresult::kOk) {
        return std::unexpected(encoder_failure("BEGIN_STREAMING", code));
    }
    instance->streaming_ = true;  // from here on the stop ends streaming
    if (auto code = t.process_message(TransformMessage::StartOfStream, nullptr); code != hresult::kOk) {
        return std::unexpected(encoder_failure("START_OF_STREAM", code));
    }
    return instance;
}

// The end message needs the transform, so it goes out before the release. It is skipped when
// streaming never began or has already been ended.
void EncoderInstance::stop() noexcept {
    if (streaming_ && encoder_.transform) {
        (void)encoder_.transform->process_message(TransformMessage::EndStreaming, nullptr);
    }
    streaming_ = false;
    encoder_.release();
    for (auto& entry : cache_) entry = CachedSample{};
    own_sample_.reset();
}

std::uint64_t EncoderInstance::now_us() const noexcept {
    const rt::Instant now = clock_ ? clock_->now() : std::chrono::steady_clock::now();
    return rt::micros_since(epoch_, now);
}

std::expected<std::uint32_t, MediaError> EncoderInstance::wait_encoder_event() {
    // A wait that timed out leaves its event request open in the transform. Asking again would put
    // a second request on top of it, so the instance refuses from then on.
    if (request_outstanding_) return std::unexpected(MediaError::codec_error("encoder stalled"));
    if (auto code = encoder_.transform->begin_get_event(callback_); code != hresult::kOk) {
        return std::unexpected(encoder_failure("BeginGetEvent", code));
    }
    if (!slot_->signal().wait_for(kEncoderEventLimit)) {
        request_outstanding_ = true;
        return std::unexpected(MediaError::codec_error("encoder stalled"));
    }
    auto outcome = slot_->take();
    // The signal was given but the slot holds no event, so what the transform reported cannot be
    // known.
    if (!outcome || std::holds_alternative<std::monostate>(*outcome)) {
        return std::unexpected(MediaError::codec_error("encoder event lost"));
    }
    if (auto* error = std::get_if<MediaError>(&*outcome)) return std::unexpected(*error);
    return std::get<std::uint32_t>(*outcome);
}

// Brings a waiting bitrate into the transform, at most once per interval. A call that comes too
// early keeps the value: after a change at 1,000,000 us, one at 1,060,000 returns and one at
// 1,100,000 goes ahead with the latest request.
void EncoderInstance::apply_bitrate_change() {
    const std::uint64_t now = now_us();
    // A clock reading earlier than the last change counts as no time passed, which keeps the
    // unsigned subtraction from wrapping to a huge interval.
    if (last_change_us_ && (now > *last_change_us_ ? now - *last_change_us_ : 0) < kMinBitrateChangeIntervalUs) {
        return;
    }
    if (!pending_bitrate_) return;
    const std::uint32_t requested = *std::exchange(pending_bitrate_, std::nullopt);
    const EncoderSettings next = retarget_bitrate(encoder_.settings, requested);
    const EncoderSettings& current = encoder_.settings;
    // A request that changes nothing is dropped without starting a new interval. After a refused
    // change it is sent all the same, because the transform may have accepted the mean rate but
    // not the buffer size and so differ from the recorded settings.
    if (next.bitrate == current.bitrate && next.peak_bitrate == current.peak_bitrate &&
        next.buffer_size == current.buffer_size && !encoder_.retry_pending) {
        return;
    }
    EncoderTransform& t = *encoder_.transform;
    auto set_all = [&] {
        return t.set_value(EncoderProperty::MeanBitRate, next.bitrate) == hresult::kOk &&
               t.set_value(EncoderProperty::BufferSize, next.buffer_size) == hresult::kOk;
    };
    // The pair is tried twice. The recorded settings move only when both values were accepted in
    // the same attempt.
    if (set_all() || set_all()) {
        encoder_.settings = next;
        encoder_.retry_pending = false;
        ++bitrate_changes_;
    } else {
        encoder_.retry_pending = true;
    }
    // A refused attempt starts the interval too, so a failing transform is not asked again at
    // every picture.
    last_change_us_ = now;
}

std::expected<void, MediaError> EncoderInstance::submit_texture(const ImageRef& texture) {
    // A frame rate of 0 is treated as 1 to keep the divisions valid.
    const std::int64_t f = std::max<std::int64_t>(encoder_.settings.fps, 1);
    const std::int64_t duration = kHundredNsPerSecond / f;
    std::int64_t product = 0;
    // An index too large to multiply pins the product to the largest value instead of overflowing.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(frame_index_), kHundredNsPerSecond, &product) ||
        frame_index_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        product = std::numeric_limits<std::int64_t>::max();
    }
    // Computed from the index and not by adding durations, so rounding does not build up. At 60
    // fps a duration is 166,666 units, yet frame 3 gets 500,000 and not 499,998.
    const std::int64_t sample_time = product / f;

    CachedSample* entry = nullptr;
    // A texture seen before reuses its sample and skips the format check, which it passed when it
    // was stored.
    for (auto& cached : cache_) {
        if (cached.texture && cached.texture == texture) {
            entry = &cached;
            break;
        }
    }
    if (entry == nullptr) {
        if (!texture || texture->format() != PixelFormat::Nv12 || texture->width() != encoder_.settings.width ||
            texture->height() != encoder_.settings.height) {
            return std::unexpected(
                MediaError::invalid_config("encoder input must be an NV12 texture of the encoder's size"));
        }
        // Slots are replaced in turn: once all 8 are filled, the next new texture takes the place
        // of the one stored longest ago.
        entry = &cache_[next_slot_];
        *entry = CachedSample{texture, InputSample{texture, 0, duration}};
        next_slot_ = (next_slot_ + 1) % kSampleCacheSize;
    }
    // Set on every submit because a reused sample still carries the time of its previous picture.
    entry->sample.sample_time = sample_time;
    if (auto code = encoder_.transform->process_input(encoder_.input_stream_id, entry->sample);
        code != hresult::kOk) {
        return std::unexpected(encoder_failure("ProcessInput", code));
    }
    if (input_credits_ > 0) --input_credits_;
    // Advances only after the transform took the picture, so a refused one leaves no gap in the
    // sample times.
    ++frame_index_;
    return {};
}

EncodeOutcome EncoderInstance::encode_one_frame(const ImageRef& texture, std::uint64_t time_us,
                                                rt::Instant step_start) {
    // The exchange takes the request and clears it in one step, so a value stored at the same
    // moment is not lost. A newer request replaces one still held back by the interval.
    if (const std::uint32_t requested = control_->pending_bitrate.exchange(0); requested != 0) {
        pending_bitrate_ = requested;
    }
    apply_bitrate_change();

    // The exchange stands first so that it always runs; with the operands swapped, a set local
    // flag would leave the shared request behind for a second key frame.
    if (control_->key_frame_request.exchange(false) || force_key_frame_) {
        force_key_frame_ = false;
        (void)encoder_.transform->set_value(EncoderProperty::ForceKeyFrame, 1);  // not repeated on failure
    }

    int events = 0;
    // Skipped when an earlier call already collected a credit.
    while (input_credits_ == 0) {
        if (events == kMaxEventsPerWait) return MediaError::codec_error("encoder never asked for input");
        ++events;
        auto event = wait_encoder_event();
        if (!event) return event.error();
        if (*event == kEventNeedInput) {
            ++input_credits_;
        } else if (*event == kEventHaveOutput) {
            auto late = drain_encoder_output(encoder_, own_sample_, pool_, true);
            if (!late) return late.error();
            if (*late) {
                // It answers an earlier input: the picture is lost, the next one must be a key frame.
                pool_.remember_output((*late)->payload);
                // The flag was already read for this picture, so it takes effect in the next call.
                force_key_frame_ = true;
            }
        }
    }

    if (auto submitted = submit_texture(texture); !submitted) return submitted.error();

    int empty_answers = 0;
    for (int taken = 0; taken < kMaxEventsPerWait; ++taken) {
        auto event = wait_encoder_event();
        if (!event) return event.error();
        if (*event == kEventNeedInput) {
            // The transform may ask for its next input before giving this output; the credit is
            // kept for the next call.
            ++input_credits_;
        } else if (*event == kEventDrainComplete) {
            return MediaError::codec_error("encoder drained mid-stream");
        } else if (*event == kEventHaveOutput) {
            auto drained = drain_encoder_output(encoder_, own_sample_, pool_, true);
            if (!drained) return drained.error();
            if (!*drained) {
                if (++empty_answers == kMaxEmptyAnswers) return MediaError::codec_error("encoder produced no output");
                continue;
            }
            const rt::Instant now = clock_ ? clock_->now() : std::chrono::steady_clock::now();
            const std::uint64_t took = rt::micros_since(step_start, now);
            // The time runs from the caller's start, so it includes waiting for input, and it is
            // recorded for lost pictures too. Values beyond 32 bits are capped instead of wrapping
            // to a small number.
            encode_times_.push(static_cast<std::uint32_t>(std::min<std::uint64_t>(took, 0xFFFFFFFFu)));
            DrainedOutput& output = **drained;
            if (output.payload.empty()) {
                // Later frames may refer to the missing picture, so the next one submitted is
                // asked to be a key frame.
                force_key_frame_ = true;
                return LostFrame{};
            }
            // Must come before the payload is moved into the frame, while the output still holds
            // it.
            pool_.remember_output(output.payload);
            EncodedVideoFrame frame;
            frame.payload = std::move(output.payload);
            frame.key_frame = output.key_frame;
            frame.capture_us = time_us;
            frame.width = encoder_.settings.width;
            frame.height = encoder_.settings.height;
            frame.profile = encoder_.settings.profile;
            frame.level = encoder_.settings.level;
            frame.codec = encoder_.settings.codec;
            return frame;
        }
    }
    // Reached when 64 events went by without an output that settled this picture.
    return MediaError::codec_error("encoder produced no output");
}

}  // namespace qm::media
