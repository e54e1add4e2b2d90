/*
 * Gathers stream bytes in one vector and cuts frames from its front: push() appends, next()
 * decodes what lies at start_ and moves start_ past it. The caller alternates the two, calling
 * next() until it gives nothing, since one push() may complete several frames.
 */
#include "p2p/relay/frame_reader.hpp"

#include <algorithm>

namespace qm::p2p::relay {

namespace {
constexpr std::size_t kCapacity = kFrameHeaderSize + kMaxFrameBody;
}

// Only untaken bytes count, so taking a frame frees its room even before push() erases it; after a
// failure the 0 makes push() accept nothing.
std::size_t FrameReader::room() const noexcept { return failed_ ? 0 : kCapacity - buffered(); }

std::size_t FrameReader::push(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        // Frames already taken are dropped only now, so views handed out by next() lived until this call.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    std::size_t take = std::min(bytes.size(), room());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

ProtoResult<std::optional<Frame>> FrameReader::next() {
    if (failed_) return std::unexpected(*failed_);
    std::span<const std::uint8_t> pending(buffer_.data() + start_, buffered());
    if (pending.size() < kFrameHeaderSize) return std::nullopt;
    auto body = frame_body_size(pending);
    if (!body) return std::unexpected(body.error());
    if (*body > kMaxFrameBody) {
        failed_ = proto::ProtoError::length_out_of_range(*body, "relay frame body");
        return std::unexpected(*failed_);
    }
    std::size_t whole = kFrameHeaderSize + *body;
    if (pending.size() < whole) return std::nullopt;
    auto frame = decode_frame(pending.first(whole));
    if (!frame) {
        failed_ = frame.error();
        return std::unexpected(*failed_);
    }
    // Moved only after a successful decode; an incomplete frame leaves start_ alone, so next() can
    // be retried after more bytes.
    start_ += whole;
    return std::optional<Frame>(*frame);
}

}  // namespace qm::p2p::relay
