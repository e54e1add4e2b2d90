/*
 * Judges whether a received frame belongs to one stream and was signed by its streamer. judge
 * handles frames that parsed and hands those with a format error to judge_broken, which works from
 * the raw header bytes. Both compare the stream tag before verifying, so another stream's frame
 * costs no signature check.
 */
#include "transport/drivers/frame_check.hpp"

#include <algorithm>

namespace qm::transport {

namespace {

constexpr std::size_t kStreamTagAt = 16;
// The tag fills bytes 16 to 23, so a 20-byte header cannot be matched to a stream and is refused
// as a format anomaly.
constexpr std::size_t kStreamTagEnd = kStreamTagAt + 8;

// The media anomaly kinds of a frame that broke the format.
constexpr std::uint8_t kAnomalySignature = 0;
constexpr std::uint8_t kAnomalyVersion = 1;
constexpr std::uint8_t kAnomalyFormat = 2;

FrameVerdict refused(std::uint8_t anomaly) { return {FrameCheck::BadSignature, anomaly}; }

}  // namespace

FrameVerdict StreamFrameChecker::judge(const ReceivedFrame& frame) const noexcept {
    if (frame.format_error) return judge_broken(frame, *frame.format_error);
    if (frame.header.stream_tag != tag_) return {FrameCheck::OtherStream};
    if (frame.header_bytes.size() != kFrameHeaderBytes) return {FrameCheck::BadSignature};
    if (!verify_frame_signature(streamer_, frame.header_span(), frame.payload.bytes)) return {FrameCheck::BadSignature};
    return {FrameCheck::Accepted};
}

FrameVerdict StreamFrameChecker::judge_broken(const ReceivedFrame& frame, proto::ErrorKind error) const noexcept {
    const auto header = frame.header_bytes.bytes;
    if (header.size() < kStreamTagEnd) return refused(kAnomalyFormat);
    if (!std::ranges::equal(header.subspan(kStreamTagAt, 8), tag_.bytes)) return {FrameCheck::OtherStream};
    if (header.size() < kFrameHeaderBytes) return refused(kAnomalyFormat);
    // The anomalies below are reported only once the signature over the broken frame holds;
    // otherwise the verdict carries none.
    if (!verify_frame_signature(streamer_, header.first<kFrameHeaderBytes>(), frame.payload.bytes))
        return {FrameCheck::BadSignature};
    switch (error) {
        case proto::ErrorKind::BadFrameHeader: return refused(kAnomalyVersion);
        case proto::ErrorKind::BadSignature: return refused(kAnomalySignature);
        default: return refused(kAnomalyFormat);
    }
}

}  // namespace qm::transport
