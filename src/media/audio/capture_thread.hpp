#pragma once
// The body of the audio capture thread "media-audio-cap".
//
// Set-up: a real-time scheduling attempt (failure tolerated), the Opus encoder, the clock anchor, the
// stream; then one report to the waiting start (success or the error). Loop: wait at most 20 ms for the
// stop event or the stream's event, drain every waiting packet (each stamped with its capture time on the
// epoch's timeline), fill gaps with silence. A lost device is reopened up to 5 times, 500 ms apart; the
// stop event ends every wait at once.
//
// Messages: Resumed after each successful reopening; at the end Ended without an error after a stop, or
// Failed e then Ended e after a failure (e also goes to the start report, where the start may still wait).
// An exception in the body is reported as ThreadPanicked "media-audio-cap" the same way and then passed on
// to the thread's joiner. Every channel end is released before the finished signal, which goes last.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "media/audio/audio_types.hpp"
#include "media/audio/capture_stream.hpp"
#include "media/audio/opus_codec.hpp"
#include "media/audio/wait_events.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

using AudioStartReport = std::expected<void, MediaError>;
using AudioCodecFactory = std::function<std::expected<std::unique_ptr<AudioChunkCodec>, MediaError>()>;

inline constexpr const char* kAudioCaptureThreadName = "media-audio-cap";

struct AudioCaptureThreadInputs {
    rt::ThreadSender<AudioPacket> packets;
    rt::ThreadSender<AudioCaptureEvent> events;
    rt::ThreadSender<AudioStartReport> start_report;
    std::unique_ptr<rt::DoneNotifier> finished;
    AudioCaptureMode mode{AudioCaptureMode::SystemMix};
    std::uint32_t process_id{0};
    rt::Instant epoch{};
    std::shared_ptr<AudioCaptureControl> control;
    std::shared_ptr<ManualResetEvent> stop;
    std::shared_ptr<DroppedPacketCounter> dropped;
    std::shared_ptr<AudioStreamOpener> opener;
    std::shared_ptr<rt::Clock> clock;  // "now" for the epoch timeline; the streams' positions use the same clock
    AudioCodecFactory make_codec;
    bool raise_priority{true};
};

void audio_capture_main(AudioCaptureThreadInputs inputs);

// Microseconds from `epoch` to `now`: 0 before the epoch.
std::uint64_t epoch_time_us(rt::Instant epoch, rt::Instant now) noexcept;

// The capture time of a packet's first frame. A position (100 ns units on the monotonic clock) is placed
// relative to the anchor; position 0 means unknown and the time is taken from the clock instead:
// now − frames at 48 kHz.
struct AudioClockAnchor {
    std::uint64_t qpc_100ns{0};
    std::uint64_t epoch_us{0};
};
std::uint64_t packet_capture_time_us(const AudioClockAnchor& anchor, std::uint64_t position_100ns,
                                     std::uint32_t frames, std::uint64_t now_us) noexcept;

}  // namespace qm::media
