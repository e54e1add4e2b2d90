#pragma once
// The engine's side of an audio capture: start (with its checks and its wait for the thread's report), the
// handle kept in the engine's slot, and the stop with its time limit.
//
// start_audio_capture(slot, mode, process id, epoch, environment):
//   - a capture already in the slot: AlreadyRunning;
//   - the capability query runs for every mode; ProcessTree needs a process id (InvalidConfig "process id
//     0", tested first) and a capability of 20348 or more (NotSupported "game-only audio needs Windows 11"
//     below that, or when the query fails with a negative value);
//   - Off: an Idle handle that keeps the senders, so the receivers stay open and receive nothing; the
//     dropped-packet counter is left as it was;
//   - ProcessTree and SystemMix: a new control and a new dropped-packet counter at 0, the stop event, the
//     thread "media-audio-cap" (2 MiB stack), then at most 6 s for its report. A reported error stops the
//     thread and is returned; no report in time (or the report channel closed) stops it and gives
//     AudioDeviceUnavailable. Other errors: AudioDeviceUnavailable or Hresult "CreateEventW" (stop event),
//     NotSupported "cannot spawn the audio thread".
//   On every failure the channels made so far are released and the slot stays empty (a capturing start
//   that got as far as the thread has already put its new counter in the slot).
//
// stop_audio_capture(slot): always leaves the slot empty. Empty: NotRunning. Idle: sends Ended without an
// error (waiting for room), then closes both channels. Running: sets the stop event, waits at most 500 ms for
// the finished signal, then joins (ThreadPanicked "media-audio-cap" when the body threw) or leaves the thread
// to end on its own (ThreadTimeout "media-audio-cap"); the stop event stays set, so it does end.
//
// The slot is guarded by its holder's mutex: start and stop are called one at a time per slot.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "media/audio/audio_types.hpp"
#include "media/audio/capture_stream.hpp"
#include "media/audio/capture_thread.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::media {

inline constexpr std::int64_t kProcessAudioCapability = 20'348;

struct AudioCaptureOutputs {
    rt::ThreadReceiver<AudioPacket> packets;       // capacity 8
    rt::ThreadReceiver<AudioCaptureEvent> events;  // capacity 16
    std::shared_ptr<AudioCaptureControl> control;
};

// What a start needs of the platform; tests replace any part.
struct AudioCaptureEnvironment {
    // The capability number: 20348 or more when one program's sound can be captured, below when it cannot,
    // negative when the query failed.
    std::function<std::int64_t()> capability;
    std::shared_ptr<AudioStreamOpener> opener;
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    AudioCodecFactory make_codec = make_opus_chunk_codec;
    std::function<std::expected<std::unique_ptr<ManualResetEvent>, int>()> make_stop_event = ManualResetEvent::create;
    std::function<std::expected<sys::NamedThread, sys::SysError>(std::string, std::move_only_function<void()>,
                                                                 sys::ThreadOptions)>
        spawn_thread = [](std::string name, std::move_only_function<void()> body, sys::ThreadOptions options) {
            return sys::NamedThread::start(std::move(name), std::move(body), options);
        };
    std::chrono::nanoseconds start_limit = std::chrono::seconds(6);
    std::chrono::nanoseconds stop_limit = std::chrono::milliseconds(500);
    bool raise_priority = true;
};

class AudioCapture {
  public:
    struct Idle {
        rt::ThreadSender<AudioPacket> packets;
        rt::ThreadSender<AudioCaptureEvent> events;
    };
    struct Running {
        rt::DoneWaiter finished;
        std::shared_ptr<ManualResetEvent> stop;
        sys::NamedThread thread;
        std::chrono::nanoseconds stop_limit;
    };

    explicit AudioCapture(Idle idle) : state_(std::move(idle)) {}
    explicit AudioCapture(Running running) : state_(std::move(running)) {}
    AudioCapture(AudioCapture&&) noexcept = default;
    AudioCapture& operator=(AudioCapture&&) noexcept = default;
    // Releasing a running capture without stopping it leaves its thread running on its own.
    ~AudioCapture();

    bool idle() const noexcept { return std::holds_alternative<Idle>(state_); }
    std::variant<Idle, Running>& state() noexcept { return state_; }

  private:
    std::variant<Idle, Running> state_;
};

struct AudioCaptureSlot {
    std::optional<AudioCapture> capture;
    std::shared_ptr<DroppedPacketCounter> dropped_packets = std::make_shared<DroppedPacketCounter>(0);
};

std::expected<AudioCaptureOutputs, MediaError> start_audio_capture(AudioCaptureSlot& slot, AudioCaptureMode mode,
                                                                   std::uint32_t process_id, rt::Instant epoch,
                                                                   const AudioCaptureEnvironment& environment);

std::expected<void, MediaError> stop_audio_capture(AudioCaptureSlot& slot);

// Signals, waits and joins one running capture.
std::expected<void, MediaError> stop_audio_capture_thread(AudioCapture::Running running);

}  // namespace qm::media
