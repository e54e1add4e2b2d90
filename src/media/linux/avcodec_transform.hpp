#pragma once
// The libavcodec back end of the encoder transform: libx264 for H.264, libx265 for HEVC and libaom (real-time
// mode) for AV1, bound to the CPU adapter (vendor attribute "VEN_0000").
//
// Each is configured so that every input gives exactly one output before the next is taken: zero-latency
// tuning, no B-frames, no look-ahead, no frame delay. Encoding is synchronous inside process_input; the
// events it makes due (one kEventHaveOutput per packet, then kEventNeedInput) are answered at once when a
// request is armed, on the caller's thread, or at the next begin_get_event. A failure of the library
// becomes an event with the status kFail. Key frames forced through ForceKeyFrame are IDR pictures; H.264 and
// HEVC key frames carry their parameter sets in band.
//
// At run time only libx264 takes a new mean bitrate and buffer size (between frames); the others answer
// kNotImplemented, so the caller keeps its settings.

#include <memory>

#include "media/encoder/transform.hpp"

namespace qm::media {

// The libavcodec encoder name of a codec's candidate: "libx264", "libx265" or "libaom-av1".
const char* avcodec_encoder_name(VideoCodec codec) noexcept;

// Candidates of the CPU adapter (media/linux/cpu_device.hpp kCpuAdapterLuid) for each codec whose encoder
// this libavcodec has; no candidates for any other adapter.
std::shared_ptr<EncoderRegistry> make_avcodec_registry();

}  // namespace qm::media
