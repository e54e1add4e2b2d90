/*
 * Maps codecs to media subtypes and implements the caller-supplied memory sample, which serves as
 * its own single buffer.
 */
#include "media/encoder/transform.hpp"

namespace qm::media {

VideoSubtype subtype_of(VideoCodec codec) noexcept {
    switch (codec) {
    case VideoCodec::H264: return VideoSubtype::H264;
    case VideoCodec::Hevc: return VideoSubtype::Hevc;
    case VideoCodec::Av1: return VideoSubtype::Av1;
    }
    return VideoSubtype::H264;
}

bool MemoryOutputSample::assign(std::span<const std::uint8_t> bytes, bool key_frame) {
    // Staying within the reserved capacity means the vector does not reallocate; a refused write
    // leaves the old bytes and key flag in place.
    if (bytes.size() > bytes_.capacity()) return false;
    bytes_.assign(bytes.begin(), bytes.end());
    key_frame_ = key_frame;
    return true;
}

std::expected<OutputBuffer*, std::uint32_t> MemoryOutputSample::buffer(std::uint32_t index) {
    if (index != 0) return std::unexpected(hresult::kFail);
    return static_cast<OutputBuffer*>(this);
}

}  // namespace qm::media
