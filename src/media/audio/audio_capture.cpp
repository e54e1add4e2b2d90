/*
 * Starts and stops the audio capture thread and keeps its handle in the caller's slot. A start
 * makes the channels, stop event and finished signal, hands the thread its ends, and fills the
 * slot only after the thread has reported success. A stop empties the slot first and then ends the
 * thread through stop_audio_capture_thread, which a failed start uses too.
 */
#include "media/audio/audio_capture.hpp"

namespace qm::media {

AudioCapture::~AudioCapture() {
    // A stop moves the Running part out before it destroys the handle; the joinable test is there
    // for such a handle, which has no thread left to detach.
    if (auto* running = std::get_if<Running>(&state_); running != nullptr && running->thread.joinable()) {
        running->thread.detach();
    }
}

std::expected<void, MediaError> stop_audio_capture_thread(AudioCapture::Running running) {
    running.stop->set();
    // The wait comes before the join because the join itself has no time limit. A thread that
    // misses the limit is detached, so the caller is never held by it.
    if (!running.finished.wait_for(running.stop_limit)) {
        running.thread.detach();
        return std::unexpected(MediaError::thread_timeout(kAudioCaptureThreadName));
    }
    if (!running.thread.join()) return std::unexpected(MediaError::thread_panicked(kAudioCaptureThreadName));
    return {};
}

std::expected<AudioCaptureOutputs, MediaError> start_audio_capture(AudioCaptureSlot& slot, AudioCaptureMode mode,
                                                                   std::uint32_t process_id, rt::Instant epoch,
                                                                   const AudioCaptureEnvironment& env) {
    if (slot.capture) return std::unexpected(MediaError::already_running());
    // Without a query function the capability is -1, which is below 20348, so ProcessTree is
    // refused while SystemMix still starts.
    const std::int64_t capability = env.capability ? env.capability() : -1;
    if (mode == AudioCaptureMode::ProcessTree) {
        if (process_id == 0) return std::unexpected(MediaError::invalid_config("process id 0"));
        if (capability < kProcessAudioCapability) {
            return std::unexpected(MediaError::not_supported("game-only audio needs Windows 11"));
        }
    }

    auto packets = rt::thread_channel<AudioPacket>(8);
    auto events = rt::thread_channel<AudioCaptureEvent>(16);
    if (mode != AudioCaptureMode::ProcessTree && mode != AudioCaptureMode::SystemMix) {
        slot.capture.emplace(AudioCapture::Idle{std::move(packets.sender), std::move(events.sender)});
        return AudioCaptureOutputs{std::move(packets.receiver), std::move(events.receiver),
                                   std::make_shared<AudioCaptureControl>()};
    }

    // Capacity 1 lets the thread leave its single report even when nobody is receiving at that
    // moment.
    auto report = rt::thread_channel<AudioStartReport>(1);
    auto finished = rt::done_signal();
    auto stop_event = env.make_stop_event();
    if (!stop_event) return std::unexpected(audio_call_failure("CreateEventW", hresult::from_os_error(stop_event.error())));
    // Shared ownership matters after a stop timeout: the detached thread still needs the event
    // when this side's handle is gone.
    std::shared_ptr<ManualResetEvent> stop = std::move(*stop_event);
    auto control = std::make_shared<AudioCaptureControl>();
    // A fresh counter per capture keeps a detached thread of an earlier one from adding to the new
    // count.
    slot.dropped_packets = std::make_shared<DroppedPacketCounter>(0);

    AudioCaptureThreadInputs inputs{
        .packets = std::move(packets.sender),
        .events = std::move(events.sender),
        .start_report = std::move(report.sender),
        .finished = std::make_unique<rt::DoneNotifier>(std::move(finished.notifier)),
        .mode = mode,
        .process_id = process_id,
        .epoch = epoch,
        .control = control,
        .stop = stop,
        .dropped = slot.dropped_packets,
        .opener = env.opener,
        .clock = env.clock,
        .make_codec = env.make_codec,
        .raise_priority = env.raise_priority,
    };
    auto thread = env.spawn_thread(
        kAudioCaptureThreadName, [inputs = std::move(inputs)]() mutable { audio_capture_main(std::move(inputs)); },
        sys::ThreadOptions{.stack_size = 2u << 20});
    if (!thread) return std::unexpected(MediaError::not_supported("cannot spawn the audio thread"));

    AudioCapture::Running running{std::move(finished.waiter), stop, std::move(*thread), env.stop_limit};
    auto reported = report.receiver.recv_for(env.start_limit);
    report.receiver.close();  // a report sent later is discarded
    // An empty outer value means no report arrived; an error inside it is the thread's own. The
    // thread is stopped in both cases, which can add the stop limit to the start limit, 6.5 s with
    // the defaults. The result of that stop is dropped so that the caller gets the reason the
    // start failed.
    if (!reported || !*reported) {
        (void)stop_audio_capture_thread(std::move(running));
        if (!reported) return std::unexpected(MediaError::audio_device_unavailable());
        return std::unexpected(reported->error());
    }
    slot.capture.emplace(std::move(running));
    return AudioCaptureOutputs{std::move(packets.receiver), std::move(events.receiver), std::move(control)};
}

std::expected<void, MediaError> stop_audio_capture(AudioCaptureSlot& slot) {
    std::optional<AudioCapture> capture = std::move(slot.capture);
    // Moving from an optional leaves it engaged, so without this reset the next start would return
    // already_running.
    slot.capture.reset();
    if (!capture) return std::unexpected(MediaError::not_running());
    if (auto* idle = std::get_if<AudioCapture::Idle>(&capture->state())) {
        (void)idle->events.send(AudioCaptureEvent::ended());
        capture.reset();
        return {};
    }
    auto running = std::move(std::get<AudioCapture::Running>(capture->state()));
    capture.reset();
    return stop_audio_capture_thread(std::move(running));
}

}  // namespace qm::media
