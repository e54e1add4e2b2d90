/*
 * Captures audio on the calling thread until a stop or an error it cannot recover from, then
 * reports how it ended. audio_capture_main owns the inputs and lends them to CaptureRun, whose
 * loop moves packets from the device stream through the assembler into the encoder, which queues
 * them. Packet times are microseconds since the epoch, derived from an anchor read once before the
 * stream opens. The run is destroyed before the end is reported, and the finished notifier goes
 * after the other inputs.
 */
#include "media/audio/capture_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <exception>
#include <optional>

#include "media/audio/chunk_assembler.hpp"
#include "media/audio/chunk_encoder.hpp"
#include "media/audio/saturating.hpp"

namespace qm::media {

std::uint64_t epoch_time_us(rt::Instant epoch, rt::Instant now) noexcept {
    // The early return also keeps a negative difference from turning into a huge unsigned value.
    if (now <= epoch) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count());
}

std::uint64_t packet_capture_time_us(const AudioClockAnchor& anchor, std::uint64_t position_100ns,
                                     std::uint32_t frames, std::uint64_t now_us) noexcept {
    if (position_100ns == 0) return saturating_sub(now_us, frames_to_us_48k(frames));
    // Two branches keep the unsigned subtraction from wrapping, and dividing by 10 turns 100 ns
    // units into microseconds. With an anchor of qpc_100ns 1,000,000 and epoch_us 5,000, position
    // 1,200,000 gives 25,000 and position 980,000 gives 3,000.
    if (position_100ns >= anchor.qpc_100ns) {
        return saturating_add(anchor.epoch_us, (position_100ns - anchor.qpc_100ns) / 10);
    }
    return saturating_sub(anchor.epoch_us, (anchor.qpc_100ns - position_100ns) / 10);
}

namespace {

constexpr auto kLoopWait = std::chrono::milliseconds(20);
constexpr auto kRecoveryWait = std::chrono::milliseconds(500);
constexpr int kRecoveryAttempts = 5;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// The real-time class for audio work, where the system grants it; undone at the end only if it was taken.
class RealtimeScheduling {
  public:
    explicit RealtimeScheduling(bool wanted) {
        if (!wanted) return;
        // Without the old policy there would be nothing to restore, so a failed read leaves the
        // scheduling untouched.
        if (::pthread_getschedparam(::pthread_self(), &old_policy_, &old_param_) != 0) return;
        sched_param param{};
        param.sched_priority = 1;
        raised_ = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0;
    }
    // pthread_self names the calling thread, so the object must be destroyed on the thread that
    // built it.
    ~RealtimeScheduling() {
        if (raised_) ::pthread_setschedparam(::pthread_self(), old_policy_, &old_param_);
    }
    RealtimeScheduling(const RealtimeScheduling&) = delete;
    RealtimeScheduling& operator=(const RealtimeScheduling&) = delete;

  private:
    bool raised_{false};
    int old_policy_{0};
    sched_param old_param_{};
};

class CaptureRun {
  public:
    // Keeps only a reference, so the inputs must outlive this object.
    explicit CaptureRun(AudioCaptureThreadInputs& in) : in_(in) {}

    // The whole capture; the error that ended it, or nothing after a stop.
    std::optional<MediaError> run() {
        auto codec = in_.make_codec();
        if (!codec) return codec.error();
        const rt::Instant anchor_instant = in_.clock->now();
        const auto since_start = anchor_instant.time_since_epoch();
        // Both anchor fields come from one clock reading; the time between two readings would
        // shift the packet times computed from them.
        anchor_.qpc_100ns = since_start.count() < 0 ? 0 : static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count() / 100);
        anchor_.epoch_us = epoch_time_us(in_.epoch, anchor_instant);
        encoder_.emplace(std::move(*codec), in_.control, in_.packets, in_.dropped);
        const std::uint64_t now = now_us();
        assembler_.emplace(now);

        auto opened = open_capture_stream(*in_.opener, in_.mode, in_.process_id, *in_.stop);
        if (!opened) return opened.error();
        stream_.emplace(std::move(*opened));
        (void)in_.start_report.send(AudioStartReport{});

        for (;;) {
            WaitableEvent* events[] = {in_.stop.get(), &stream_->stream->stream_event()};
            // The time limit matters when the stream delivers nothing: without it the loop would
            // not wake and no silence would be pushed.
            const WaitResult woke = wait_any(events, kLoopWait);
            if (woke.outcome == WaitOutcome::Signalled && woke.index == 0) {
                stream_.reset();
                return std::nullopt;
            }
            if (woke.outcome == WaitOutcome::Failed) return MediaError::hresult("WaitForMultipleObjects", kWaitFailed);

            auto drained = drain();
            // Waiting packets go first, so that silence does not take the place of sound the
            // stream already holds.
            if (drained) drained = fill_silence_gap(*assembler_, now_us(), *encoder_);
            if (drained) continue;
            // Only a lost device leads to reopening; an encoder error, for example, ends the
            // capture here.
            if (drained.error().kind != MediaErrorKind::AudioDeviceUnavailable) {
                stream_.reset();
                return drained.error();
            }
            if (auto ended = recover()) return *ended;
        }
    }

    void release_encoder() { encoder_.reset(); }

  private:
    std::uint64_t now_us() const { return epoch_time_us(in_.epoch, in_.clock->now()); }

    std::expected<void, MediaError> drain() {
        AudioCaptureStream& stream = *stream_->stream;
        for (;;) {
            auto size = stream.next_packet_size();
            if (!size) return std::unexpected(size.error());
            if (*size == 0) return {};
            auto packet = stream.get_buffer();
            if (!packet) return std::unexpected(packet.error());
            // The current time counts only when the packet has position 0.
            const std::uint64_t t = packet_capture_time_us(anchor_, packet->position_100ns, packet->frames, now_us());
            std::expected<void, MediaError> handed;
            if (packet->silent || packet->data == nullptr) {
                handed = push_silent_packet(packet->frames, t, *assembler_, *encoder_);
            } else {
                handed = push_captured_packet(stream_->conversion, packet->data, packet->frames, t, *assembler_,
                                              *encoder_);
            }
            // The samples are used before this point, and the buffer goes back even when pushing
            // them failed. The push error then wins over a release error.
            auto released = stream.release_buffer(packet->frames);
            if (!handed) return handed;
            if (!released) return released;
        }
    }

    // After a lost device: nothing when the capture goes on, else how it ended.
    std::optional<std::optional<MediaError>> recover() {
        // The old stream is closed before a new one is opened. The assembler and encoder stay, so
        // a partly filled chunk and the sequence numbers carry on.
        stream_.reset();
        for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
            WaitableEvent* stop[] = {in_.stop.get()};
            // A filled outer optional with an empty inner one means a stop without error; run
            // returns the inner value. The wait precedes each try, so five failures take at least
            // 2.5 seconds.
            if (wait_any(stop, kRecoveryWait).outcome == WaitOutcome::Signalled) return std::optional<MediaError>();
            auto opened = open_capture_stream(*in_.opener, in_.mode, in_.process_id, *in_.stop);
            if (!opened) continue;
            stream_.emplace(std::move(*opened));
            (void)in_.events.send(AudioCaptureEvent::resumed());
            // With 500 ms missing, this call pushes 8 chunks (80 ms); later loop passes push more
            // while 50 ms or more are missing.
            if (auto filled = fill_silence_gap(*assembler_, now_us(), *encoder_); !filled) {
                stream_.reset();
                return std::optional<MediaError>(filled.error());
            }
            return std::nullopt;
        }
        // A stop set during the last try counts as a stop, not as a lost device.
        if (in_.stop->is_set()) return std::optional<MediaError>();
        return std::optional<MediaError>(MediaError::audio_device_unavailable());
    }

    AudioCaptureThreadInputs& in_;
    AudioClockAnchor anchor_;
    std::optional<ChunkEncoder> encoder_;
    std::optional<ChunkAssembler> assembler_;
    std::optional<OpenedCaptureStream> stream_;
};

// After a failure the start report is only tried, because a successful start has already sent one.
void report_end(AudioCaptureThreadInputs& in, const std::optional<MediaError>& error) {
    if (!error) {
        (void)in.events.send(AudioCaptureEvent::ended());
        return;
    }
    (void)in.start_report.try_send(AudioStartReport(std::unexpected(*error)));
    (void)in.events.send(AudioCaptureEvent::failed(*error));
    (void)in.events.send(AudioCaptureEvent::ended(*error));
}

}  // namespace

void audio_capture_main(AudioCaptureThreadInputs inputs) {
    std::optional<MediaError> ended;
    std::exception_ptr panic;
    {
        // Declared before run and so destroyed after it: the stream is closed while the raised
        // scheduling still holds.
        RealtimeScheduling scheduling(inputs.raise_priority);
        CaptureRun run(inputs);
        try {
            ended = run.run();
        } catch (...) {
            // Held back so that the end is reported and the inputs are released before it is
            // rethrown.
            panic = std::current_exception();
            ended = MediaError::thread_panicked(kAudioCaptureThreadName);
        }
        run.release_encoder();
    }
    report_end(inputs, ended);
    // Every end and shared reference goes before the finished signal, so that a stopper who sees it finds
    // Ended already queued and nothing of the capture left in use.
    auto finished = std::move(inputs.finished);
    { AudioCaptureThreadInputs released = std::move(inputs); }
    finished.reset();
    if (panic) std::rethrow_exception(panic);
}

}  // namespace qm::media
