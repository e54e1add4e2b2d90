#pragma once
// The audio capture as media calls: the holder that keeps a capture, and the start that fills it.
//
// The audio holder's object is the slot's capture (an AudioCapture, held as std::optional<AudioCapture> and
// present only while a capture exists), its companion the dropped-packet counter of the latest capturing
// start. Its stop operation is stop_audio_capture, so stop_audio_capture_call, and the last release of a
// holder that still holds a capture, stop the capture itself.
//
// start_audio_capture_call(host, holder, mode, process id, epoch, environment), on a blocking worker thread:
//   1. locks the holder (for the whole call, including the start's wait of up to 6 s for its thread);
//   2. enters the media host: NotSupported "media objects on the UI thread" on the UI thread, Closed once
//      the host has closed; nothing else happens then;
//   3. refuses a poisoned holder with ThreadPanicked "media-call";
//   4. runs start_audio_capture on the holder's slot with panics caught: a panic becomes ThreadPanicked
//      "media-call" and marks the holder poisoned, and the slot keeps what the start had left in it;
//   5. leaves the host, then unlocks.
// Every error of start_audio_capture comes back unchanged (AlreadyRunning, InvalidConfig "process id 0",
// NotSupported, AudioDeviceUnavailable, the thread's own set-up error, ...).

#include <cstdint>
#include <expected>
#include <memory>

#include "media/audio/audio_capture.hpp"
#include "node/media_holder.hpp"
#include "node/media_host.hpp"

namespace qm::node {

// A holder whose stop operation is stop_audio_capture (NotRunning when it holds no capture).
std::shared_ptr<MediaHolder> make_audio_capture_holder();

std::expected<media::AudioCaptureOutputs, media::MediaError> start_audio_capture_call(
    MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder, media::AudioCaptureMode mode,
    std::uint32_t process_id, rt::Instant epoch, const media::AudioCaptureEnvironment& environment);

// The dropped-packet counter of the latest capturing start on this holder, or none before the first.
std::shared_ptr<media::DroppedPacketCounter> audio_dropped_packets(const std::shared_ptr<MediaHolder>& holder);

}  // namespace qm::node
