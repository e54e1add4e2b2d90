#pragma once
// The counters of a video pipeline that its encode thread keeps. The pipeline's statistics block holds one
// of these; the encode thread gets a handle that shares the block's ownership (an aliasing shared_ptr).
//
// Counters only grow (atomic additions); the total, percentile and size fields are plain atomic stores
// made at most every 250 ms (sizes at start and at each resize), so a reader may see values of different
// moments.

#include <atomic>
#include <cstdint>

namespace qm::media {

struct EncodeStats {
    std::atomic<std::uint64_t> frames_encoded{0};      // out of the encoder, offered or lost
    std::atomic<std::uint64_t> key_frames{0};          // key frames the frame channel accepted
    std::atomic<std::uint64_t> encoder_skipped{0};     // requests not encoded: the frame channel was full
    std::atomic<std::uint64_t> encoder_dropped{0};     // lost after encoding (empty answer, or channel full)
    std::atomic<std::uint64_t> encoded_bytes{0};       // of the frames the frame channel accepted
    std::atomic<std::uint64_t> bitrate_changes{0};     // successful runtime changes, all instances
    std::atomic<std::uint64_t> reconfigurations{0};    // encoders re-opened for a new picture size
    std::atomic<std::uint64_t> buffer_allocations{0};  // output buffers allocated, all instances
    std::atomic<std::uint32_t> encode_p95_us{0};
    std::atomic<std::uint32_t> latency_p95_us{0};
    std::atomic<std::uint32_t> encoder_size{0};        // width x 65536 + height of the active encoder
};

}  // namespace qm::media
