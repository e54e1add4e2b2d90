#pragma once
// Cuts the relay frames out of a TLS byte stream.
//
// Bytes go in as they arrive (any split, several frames at once); whole frames come out in order. The reader
// holds at most one frame's worth of bytes beyond what was taken: a header that announces a body over
// kMaxFrameBody is refused as soon as its three bytes are in, before the body is waited for, so a peer cannot
// make the reader buffer more than kFrameHeaderSize + kMaxFrameBody bytes. After an error the reader stays
// failed; the connection is to be closed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/relay/frame.hpp"

namespace qm::p2p::relay {

class FrameReader {
public:
    // The room left for bytes before the next frame must be taken (never 0 while a frame is incomplete).
    std::size_t room() const noexcept;

    // Appends received bytes; at most room() are taken, and the count taken is returned.
    std::size_t push(std::span<const std::uint8_t> bytes);

    // The next whole frame, decoded, with views into the reader's buffer that stay valid until the next push()
    // call; none while the next frame is incomplete. Errors are those of decode_frame, and stay.
    ProtoResult<std::optional<Frame>> next();

    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_{0};
    std::optional<proto::ProtoError> failed_;
};

}  // namespace qm::p2p::relay
