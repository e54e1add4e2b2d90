#include "transport/drivers/frame_check.hpp"

namespace qm::transport {

FrameCheck StreamFrameChecker::check(const ReceivedFrame& frame) const noexcept {
    if (frame.header.stream_tag != tag_) return FrameCheck::OtherStream;
    if (frame.header_bytes.size() != kFrameHeaderBytes) return FrameCheck::BadSignature;
    if (!verify_frame_signature(streamer_, frame.header_span(), frame.payload.bytes)) return FrameCheck::BadSignature;
    return FrameCheck::Accepted;
}

}  // namespace qm::transport
