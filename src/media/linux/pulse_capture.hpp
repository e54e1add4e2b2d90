#pragma once
// Audio capture from the PulseAudio client API (spoken by PulseAudio and by PipeWire's pulse server).
//
// SystemMix: a record stream on the monitor source of the server's default sink, resolved by name when the
// stream opens (no default sink: AudioDeviceUnavailable). The stream asks for 32-bit float stereo at 48 kHz,
// which the server converts to. When that request fails (or `force_mix_format_fallback` is set) a second
// stream takes the monitor's own format (fixed format, rate and channels): 16-bit and 32-bit float
// little-endian are accepted, anything else is NotSupported "audio device mix format". The stream does not
// follow a new default sink: when its sink goes away it is invalidated and the capture thread reopens it.
//
// ProcessTree: every sink input whose process id lies in the tree of the given process (re-read as sink
// inputs come and go) gets a monitor stream of its own; their sound is mixed into one 48 kHz float stereo
// stream. The opening completes once the connection is ready and the first listing of sink inputs is done.
// A program that exits or stops playing leaves silence; only a lost server invalidates the stream.
//
// Positions come from the monotonic clock minus the stream's reported latency (0, "unknown", before the
// server has timing for the stream); the capture's clock must be the real clock.

#include <cstdint>
#include <memory>

#include "media/audio/audio_capture.hpp"
#include "media/audio/capture_stream.hpp"
#include "media/linux/pulse_connection.hpp"

namespace qm::media {

std::shared_ptr<AudioStreamOpener> make_pulse_stream_opener(PulseOptions options = {});

// 20348 when the server answers and can monitor one sink input (protocol 13 or later), 20347 when it
// answers without, -1 when it cannot be reached within 2 s.
std::int64_t pulse_capture_capability(const PulseOptions& options = {});

// The production environment of the audio capture start.
AudioCaptureEnvironment make_pulse_audio_environment(PulseOptions options = {});

// Whether a server's own sample format is one the capture accepts, and as which kind.
std::optional<SampleKind> accepted_mix_format(pa_sample_format_t format) noexcept;

}  // namespace qm::media
