#pragma once
// One opened capture stream of the sound server, as the capture thread sees it: an event set whenever
// data is ready, and packets taken one at a time (size, buffer, release). Every call fails with
// AudioDeviceUnavailable once the stream is invalidated (its device or the server went away); the thread
// then reopens through the opener.
//
// open_capture_stream() adds what every back end shares: the mode check, the range check of the format the
// back end reports (the stream is released before such an error is returned), and a fresh conversion state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "media/audio/audio_types.hpp"
#include "media/audio/sample_conversion.hpp"
#include "media/audio/wait_events.hpp"
#include "media/error.hpp"

namespace qm::media {

struct CapturedPacket {
    const std::byte* data{nullptr};  // null for a hole in the stream: the frames count as silence
    std::uint32_t frames{0};
    bool silent{false};
    std::uint64_t position_100ns{0};  // capture time of the first frame on the monotonic clock; 0: unknown
};

class AudioCaptureStream {
  public:
    virtual ~AudioCaptureStream() = default;  // stops and releases everything the stream holds

    virtual WaitableEvent& stream_event() = 0;
    virtual AudioStreamFormat format() const = 0;
    // Frames of the next packet; 0 when none is waiting.
    virtual std::expected<std::uint32_t, MediaError> next_packet_size() = 0;
    // The next packet; its bytes stay valid until release_buffer.
    virtual std::expected<CapturedPacket, MediaError> get_buffer() = 0;
    virtual std::expected<void, MediaError> release_buffer(std::uint32_t frames) = 0;
};

class AudioStreamOpener {
  public:
    virtual ~AudioStreamOpener() = default;
    // Opens and starts a stream for ProcessTree or SystemMix. `stop` is only read: once set, a pending
    // opening gives up with AudioDeviceUnavailable.
    virtual std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> open(AudioCaptureMode mode,
                                                                                std::uint32_t process_id,
                                                                                const WaitableEvent& stop) = 0;
};

struct OpenedCaptureStream {
    std::unique_ptr<AudioCaptureStream> stream;
    ConversionState conversion;
};

// Errors: InvalidConfig "no audio to capture" (mode Off); NotSupported "audio mix format without channels"
// or "audio mix format sample rate" (outside 8 to 384 kHz); the opener's errors.
std::expected<OpenedCaptureStream, MediaError> open_capture_stream(AudioStreamOpener& opener, AudioCaptureMode mode,
                                                                   std::uint32_t process_id,
                                                                   const WaitableEvent& stop);

// The audio capture's rule for a failed call: the "device invalidated" code gives AudioDeviceUnavailable,
// every other code Hresult with the operation. Never DeviceLost.
constexpr MediaError audio_call_failure(const char* operation, std::uint32_t code) {
    return code == hresult::kAudioDeviceInvalidated ? MediaError::audio_device_unavailable()
                                                    : MediaError::hresult(operation, code);
}

}  // namespace qm::media
