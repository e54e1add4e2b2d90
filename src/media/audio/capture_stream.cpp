/*
 * Opens a stream through the given back end and pairs it with a conversion state built from the
 * format that was checked.
 */
#include "media/audio/capture_stream.hpp"

namespace qm::media {

std::expected<OpenedCaptureStream, MediaError> open_capture_stream(AudioStreamOpener& opener, AudioCaptureMode mode,
                                                                   std::uint32_t process_id,
                                                                   const WaitableEvent& stop) {
    // Testing for the two capturing modes refuses Off and any other number alike, before the
    // opener is called.
    if (mode != AudioCaptureMode::ProcessTree && mode != AudioCaptureMode::SystemMix) {
        return std::unexpected(MediaError::invalid_config("no audio to capture"));
    }
    auto stream = opener.open(mode, process_id, stop);
    if (!stream) return std::unexpected(stream.error());
    const AudioStreamFormat format = (*stream)->format();
    if (format.channels == 0) return std::unexpected(MediaError::not_supported("audio mix format without channels"));
    // Both bounds are allowed: 8000 and 384000 pass, 7999 is refused. On these returns the local
    // stream pointer releases the stream.
    if (format.sample_rate < 8'000 || format.sample_rate > 384'000) {
        return std::unexpected(MediaError::not_supported("audio mix format sample rate"));
    }
    return OpenedCaptureStream{std::move(*stream), ConversionState(format)};
}

}  // namespace qm::media
