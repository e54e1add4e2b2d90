#pragma once
// The control block of a running video pipeline, made by its encode thread and shared by reference count
// with the pacer thread, the pipeline start's caller and the engine's streamer. There is no command channel:
// the streamer steers the encoder through these atomics.
//
// - The streamer stores a bitrate (clamped to 500000 .. 50000000) first into `target_bitrate`, then into
//   `pending_bitrate`; sets `key_frame_request`; stores a tier request (tier + 1) into
//   `capture_tier_request`.
// - The encode thread swaps `pending_bitrate` with 0 and `key_frame_request` with false at every frame, so
//   each request is seen exactly once; it reads `target_bitrate` only when it opens a new encoder. It sets
//   `key_frame_request` itself after a resize and after a frame was refused by a full frame channel.
// - The pacer writes `telemetry` every 250 ms, each field on its own (a reader may see a mix of two
//   snapshots), and takes `capture_tier_request` with an exchange that leaves 0.

#include <atomic>
#include <cstdint>

namespace qm::media {

struct VideoTelemetry {
    std::atomic<std::uint64_t> frames_captured{0};
    std::atomic<std::uint64_t> frames_encoded{0};
    std::atomic<std::uint64_t> frames_repeated{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    std::atomic<std::uint64_t> key_frames{0};
    std::atomic<float> encoded_fps{0.0f};
    std::atomic<std::uint32_t> encoded_bps{0};
    std::atomic<std::uint32_t> latency_p95_us{0};
    std::atomic<std::uint32_t> convert_p95_us{0};
    std::atomic<std::uint32_t> encode_p95_us{0};
    std::atomic<std::uint32_t> lateness_p95_us{0};
    std::atomic<std::uint32_t> encoder_size{0};
};

struct EncoderControl {
    explicit EncoderControl(std::uint32_t initial_target_bitrate) : target_bitrate(initial_target_bitrate) {}

    VideoTelemetry telemetry;
    std::atomic<std::uint32_t> pending_bitrate{0};  // 0: none
    std::atomic<std::uint32_t> target_bitrate{0};
    std::atomic<bool> key_frame_request{false};
    std::atomic<std::uint8_t> capture_tier_request{0};  // 0: none, else tier + 1
};

}  // namespace qm::media
