/*
 * Runs the encode side of the video pipeline on one thread. Start-up opens an encoder, wraps it in
 * an instance sharing a control block, and answers once on the ready channel; the loop then takes
 * requests one at a time, re-opens the encoder when the picture size changes, encodes, and offers
 * the result to the frame channel without blocking. Dropped frames and resizes are answered with a
 * key frame request through the control block. The loop ends when the request senders are gone,
 * the frame channel closes, or an error occurs.
 */
#include <algorithm>
#include <optional>

#include "media/codec_settings.hpp"
#include "media/encoder/encode_thread.hpp"
#include "media/encoder/encoder_instance.hpp"
#include "media/encoder/hardware_encoder.hpp"
#include "media/encoder/percentile_ring.hpp"
#include "media/linux/avcodec_transform.hpp"

namespace qm::media {

std::shared_ptr<EncoderRegistry> default_encoder_registry() {
    // A function-local static is initialised once even when several threads arrive together, so
    // they all share one registry.
    static const std::shared_ptr<EncoderRegistry> registry = make_avcodec_registry();
    return registry;
}

namespace {

// Exclusive limit for a side: sizes are narrowed to 16 bits for the settings and packed in pairs
// into one 32-bit statistic.
constexpr std::uint32_t kSixteenBits = 65536;
constexpr auto kStatsInterval = std::chrono::milliseconds(250);

class EncodeLoop {
  public:
    explicit EncodeLoop(EncodeThreadArgs& args)
        : args_(args),
          clock_(args.clock ? args.clock : rt::real_clock()),
          registry_(args.registry ? args.registry : default_encoder_registry()),
          stats_(args.stats ? args.stats : std::make_shared<PipelineStats>()) {}

    std::expected<void, MediaError> run() {
        // A failed start is reported on the ready channel and in the return value, but not as an
        // EncoderFailed event; that event is for failures after the encoder was running.
        if (auto started = start(); !started) {
            (void)args_.ready.try_send(EncoderReady{std::unexpected(started.error())});
            return started;
        }
        auto result = loop();
        // Closed means the frame receiver has gone away, which is an ordinary shutdown, so no
        // failure event is posted for it.
        if (!result && result.error().kind != MediaErrorKind::Closed) post(pipeline_event::EncoderFailed{result.error()});
        // The active instance goes before the retired one, then the control block.
        active_.reset();
        retired_.reset();
        control_.reset();
        return result;
    }

  private:
    std::expected<void, MediaError> start() {
        // Has to come before the casts below: a width of 66816 would otherwise be cut to 1280 and
        // pass as a valid size.
        if (args_.width >= kSixteenBits || args_.height >= kSixteenBits) {
            return std::unexpected(MediaError::invalid_config("video size out of range"));
        }
        auto settings = check_encoder_settings(args_.codec, static_cast<std::uint16_t>(args_.width),
                                               static_cast<std::uint16_t>(args_.height), args_.fps,
                                               args_.start_bitrate);
        if (!settings) return std::unexpected(settings.error());
        auto encoder = open_hardware_encoder(*registry_, args_.device, *settings);
        if (!encoder) return std::unexpected(encoder.error());
        control_ = std::make_shared<EncoderControl>(std::clamp(encoder->settings.bitrate, kMinBitrate, kMaxBitrate));
        // Copied now because the encoder is moved into the instance next, while its opened size is
        // still needed for the statistics.
        const EncoderSettings opened = encoder->settings;
        auto instance = EncoderInstance::start(std::move(*encoder), control_, args_.epoch, clock_);
        if (!instance) {
            control_.reset();
            return std::unexpected(instance.error());
        }
        active_ = std::move(*instance);
        width_ = args_.width;
        height_ = args_.height;
        // Width in the high half, height in the low half: 1920x1080 is stored as 1920 * 65536 +
        // 1080 = 125830200.
        stats_->encoder_size.store(static_cast<std::uint32_t>(opened.width) * 65536u + opened.height);
        // Due immediately, so the first request handled without an error publishes statistics and
        // later ones wait for the interval.
        next_stats_ = clock_->now();
        (void)args_.ready.try_send(EncoderReady{control_});
        return {};
    }

    std::expected<void, MediaError> loop() {
        for (;;) {
            auto request = args_.requests.recv();
            if (!request) return {};  // every sender is gone
            auto handled = handle(*request);
            // Released on success and failure alike, before the thread blocks in recv again, so an
            // idle loop does not hold on to a converter image.
            request->texture.reset();
            if (!handled) return handled;
        }
    }

    std::expected<void, MediaError> handle(EncodeRequest& request) {
        // Resizing comes before the room check, so a size change takes effect even when this
        // request is then skipped.
        if (request.width != width_ || request.height != height_) {
            if (auto resized = reconfigure(request.width, request.height); !resized) return resized;
        }
        // A skipped request does not reach the encoder and uses up no sequence number, so unlike a
        // drop after encoding it needs no key frame.
        if (frames_full()) {
            stats_->encoder_skipped.fetch_add(1);
        } else {
            const rt::Instant step_start = clock_->now();
            EncodeOutcome outcome = active_->encode_one_frame(request.texture, request.time_us, step_start);
            if (auto* error = std::get_if<MediaError>(&outcome)) return std::unexpected(*error);
            if (std::holds_alternative<LostFrame>(outcome)) {
                // The lost frame still takes a number, leaving a gap: after frame 7, a loss makes
                // the next frame 9.
                ++next_seq_;
                stats_->frames_encoded.fetch_add(1);
                stats_->encoder_dropped.fetch_add(1);
            } else if (auto offered = offer(std::get<EncodedVideoFrame>(std::move(outcome)), request); !offered) {
                return offered;
            }
        }
        // Checked once per request, skipped ones included; while no requests arrive, the published
        // values stay as they are.
        if (const rt::Instant now = clock_->now(); now >= next_stats_) {
            next_stats_ = now + kStatsInterval;
            publish_stats();
        }
        return {};
    }

    // Whether the frame channel has no room: probed without sending, so nothing is encoded for nothing.
    bool frames_full() { return args_.frames.is_full(); }

    // Numbers and stamps a finished frame, then tries to send it. Number and time are taken before
    // the send, so a frame refused for lack of room also leaves a gap in the sequence.
    std::expected<void, MediaError> offer(EncodedVideoFrame frame, const EncodeRequest& request) {
        frame.seq = next_seq_++;
        // A repeat goes out with the time it was sent, and the fresh picture after it with the time it was
        // captured, which can lie a little before: the frame keeps the later time, since a viewer refuses a
        // frame whose capture time falls below that of the frame numbered before it.
        frame.capture_us = std::max(frame.capture_us, last_capture_us_);
        last_capture_us_ = frame.capture_us;
        stats_->frames_encoded.fetch_add(1);
        // Read before the frame is moved into the channel, since the counters need both
        // afterwards.
        const bool key = frame.key_frame;
        const std::size_t bytes = frame.payload.size();
        auto sent = args_.frames.try_send(std::move(frame));
        if (sent) {
            if (key) stats_->key_frames.fetch_add(1);
            stats_->encoded_bytes.fetch_add(bytes);
            if (!request.is_repeat) {
                const std::uint64_t latency = rt::micros_since(args_.epoch, clock_->now());
                // Measured from the request's own time, not the raised capture time: now at 12000
                // and a request at 9500 give 2500 microseconds. A request time ahead of the clock
                // counts as 0 instead of wrapping round.
                const std::uint64_t sample = latency > request.time_us ? latency - request.time_us : 0;
                latency_times_.push(static_cast<std::uint32_t>(std::min<std::uint64_t>(sample, 0xFFFFFFFFu)));
            }
            // The instance replaced by a resize is let go once its successor has produced a frame,
            // whether that frame was sent or dropped.
            retired_.reset();
            return {};
        }
        if (sent.error().error == rt::RtError::Full) {
            stats_->encoder_dropped.fetch_add(1);
            // The encoder may already use the dropped frame as a reference for later ones, so a
            // key frame is requested to give the viewer a fresh starting point.
            control_->key_frame_request.store(true);
            retired_.reset();
            return {};
        }
        return std::unexpected(MediaError::closed());
    }

    // Replaces the encoder for a new picture size. The active instance stays in place until the
    // new one has started; an error on the way is returned through handle and ends the loop.
    std::expected<void, MediaError> reconfigure(std::uint32_t width, std::uint32_t height) {
        if (width >= kSixteenBits || height >= kSixteenBits) {
            return std::unexpected(MediaError::invalid_config("video size out of range"));
        }
        auto settings = check_encoder_settings(args_.codec, static_cast<std::uint16_t>(width),
                                               static_cast<std::uint16_t>(height), args_.fps,
                                               control_->target_bitrate.load());
        if (!settings) return std::unexpected(settings.error());
        // Frees an instance left from an earlier resize before opening another, so two resizes
        // without a frame between them do not leave three encoders open.
        retired_.reset();
        auto encoder = open_hardware_encoder(*registry_, args_.device, *settings);
        if (!encoder) return std::unexpected(encoder.error());
        auto instance = EncoderInstance::start(std::move(*encoder), control_, args_.epoch, clock_);
        if (!instance) return std::unexpected(instance.error());
        // Each instance counts from its own start, so the old totals are added here before the
        // swap; with 3 changes carried and 1 new, publish_stats reports 4.
        carried_bitrate_changes_ += active_->bitrate_changes();
        carried_allocations_ += active_->allocations();
        retired_ = std::move(active_);
        active_ = std::move(*instance);
        width_ = width;
        height_ = height;
        const EncoderSettings& s = active_->settings();
        stats_->encoder_size.store(static_cast<std::uint32_t>(s.width) * 65536u + s.height);
        stats_->reconfigurations.fetch_add(1);
        // The control block is shared by both instances, so the request is picked up by the new
        // one, whose stream cannot build on the old encoder's frames.
        control_->key_frame_request.store(true);
        post(pipeline_event::EncoderResized{s.width, s.height});
        return {};
    }

    void publish_stats() {
        stats_->encode_p95_us.store(active_->encode_p95_us());
        stats_->latency_p95_us.store(latency_times_.p95());
        stats_->bitrate_changes.store(carried_bitrate_changes_ + active_->bitrate_changes());
        stats_->buffer_allocations.store(carried_allocations_ + active_->allocations());
    }

    void post(PipelineEvent event) {
        // The event sink is optional; without one, events are discarded.
        if (args_.events) args_.events->post_event(std::move(event));
    }

    // A reference, so the arguments must outlive the loop; encode_thread_main ensures this by
    // taking them by value and declaring the loop after them.
    EncodeThreadArgs& args_;
    std::shared_ptr<rt::Clock> clock_;
    std::shared_ptr<EncoderRegistry> registry_;
    std::shared_ptr<PipelineStats> stats_;
    std::shared_ptr<EncoderControl> control_;
    std::unique_ptr<EncoderInstance> active_;
    std::unique_ptr<EncoderInstance> retired_;
    std::uint32_t width_{0};
    std::uint32_t height_{0};
    std::uint32_t next_seq_{0};
    std::uint64_t last_capture_us_{0};  // the capture time of the last frame that left
    PercentileRing latency_times_;
    std::uint64_t carried_bitrate_changes_{0};
    std::uint64_t carried_allocations_{0};
    rt::Instant next_stats_{};
};

}  // namespace

std::expected<void, MediaError> encode_thread_main(EncodeThreadArgs args) {
    EncodeLoop loop(args);
    return loop.run();
}

}  // namespace qm::media
