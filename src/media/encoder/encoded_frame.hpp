#pragma once
// One encoded access unit as it leaves the encode thread on the pipeline's frame channel.
//
// H.264 and HEVC payloads are Annex-B byte streams; key frames are IDR pictures that carry their parameter
// sets in band. AV1 payloads are low-overhead OBU streams whose key frames carry the sequence header.

#include <cstdint>

#include "media/encoder/shared_bytes.hpp"
#include "media/error.hpp"

namespace qm::media {

struct EncodedVideoFrame {
    SharedBytes payload;          // never empty; copies share the bytes
    std::uint64_t capture_us{0};  // time_us of the request submitted just before this frame came out
    std::uint32_t seq{0};         // counted from 0 over the encode thread's life; a gap marks a lost frame
    std::uint16_t width{0};       // of the encoder that made the frame
    std::uint16_t height{0};
    std::uint8_t profile{0};
    std::uint8_t level{0};
    VideoCodec codec{VideoCodec::H264};
    bool key_frame{false};
};

}  // namespace qm::media
