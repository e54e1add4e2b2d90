/*
 * Builds a callable that starts an encode thread and waits for its first answer before reporting
 * success. Each launch makes its own ready channel, passes the sender to the thread and blocks on
 * the receiver. An answer with handles yields a StartedEncoder that owns the thread; an error, a
 * timeout or a thread that ends silently becomes a MediaError.
 */
#include "media/pipeline/encode_thread_launcher.hpp"

#include <variant>

namespace qm::media {
namespace {

class PipelineEventAdapter final : public EncoderEventSink {
  public:
    explicit PipelineEventAdapter(EventSink sink) : sink_(std::move(sink)) {}
    // The catch is needed because an exception leaving this noexcept function would terminate the
    // process.
    void post(const EncoderEvent& event) noexcept override {
        try {
            std::visit([this](const auto& e) { sink_.post_event(e); }, event);
        } catch (...) {
            // Posting never fails the encoder: an event that cannot be delivered is dropped.
        }
    }

  private:
    EventSink sink_;
};

// Owns the thread handle, so whoever holds the StartedEncoder decides when to join and how long to
// wait.
class EncodeThreadJoin final : public EncoderJoin {
  public:
    explicit EncodeThreadJoin(EncodeThread thread) : thread_(std::move(thread)) {}
    std::expected<void, MediaError> join_for(rt::Duration limit) override { return thread_.join_for(limit); }

  private:
    EncodeThread thread_;
};

}  // namespace

EncoderLauncher encode_thread_launcher(rt::ThreadSender<EncodedVideoFrame> frames, std::shared_ptr<EncoderRegistry> registry,
                                       std::shared_ptr<rt::Clock> clock) {
    return [frames = std::move(frames), registry = std::move(registry), clock = std::move(clock)](
               EncoderLaunch launch, rt::Duration ready_limit) -> std::expected<StartedEncoder, MediaError> {
        auto ready = rt::thread_channel<EncoderReady>(kEncoderReadyCapacity);
        // frames, registry and clock are copied rather than moved, so the launcher can be called
        // again for another encoder.
        EncodeThreadArgs args{frames,
                              std::make_shared<PipelineEventAdapter>(launch.events),
                              launch.epoch,
                              launch.device,
                              encode_stats_of(launch.stats),
                              launch.width,
                              launch.height,
                              launch.start_bitrate,
                              launch.fps,
                              launch.codec,
                              std::move(ready.sender),
                              std::move(launch.requests),
                              registry,
                              clock};
        auto thread = EncodeThread::spawn(std::move(args));
        if (!thread) return std::unexpected(thread.error());

        auto answer = ready.receiver.recv_for(ready_limit);
        if (!answer) {
            if (answer.error() == rt::RtError::Timeout) {
                // Left to finish on its own: its handle is released without waiting.
                return std::unexpected(MediaError::thread_timeout(kEncodeThreadName));
            }
            // The channel failed without a timeout, so no answer can come. A join that succeeds
            // means the thread ended without reporting and counts as a panic; otherwise the join's
            // own error is returned.
            auto ended = thread->join_for(kEncoderReadyLimit);
            return std::unexpected(ended ? MediaError::thread_panicked(kEncodeThreadName) : ended.error());
        }
        if (auto* error = std::get_if<MediaError>(&*answer)) {
            (void)thread->join_for(kEncoderReadyLimit);
            // The thread's own error is returned whatever the join gave, since it names the cause
            // of the failed start.
            return std::unexpected(*error);
        }
        auto handles = std::get<EncoderControlHandles>(std::move(*answer));
        return StartedEncoder{std::move(handles.pacer), std::make_unique<EncodeThreadJoin>(std::move(*thread))};
    };
}

}  // namespace qm::media
