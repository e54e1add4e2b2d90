#pragma once
// What the receiving side makes of one frame stream.

#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/quic.hpp"
#include "rt/clock.hpp"
#include "transport/frames/frame_header.hpp"
#include "transport/frames/frame_pool.hpp"

namespace qm::transport {

// `ReceivedFrame::parity_used` of a frame that came on a frame stream: there were no shards.
inline constexpr std::uint8_t kParityNone = 2;

// One whole, decoded frame; its signature is not yet checked (the watch does that). `header_bytes` (92
// bytes) and `payload` are views on one shared buffer, which goes back to its pool with the last view.
// A frame rebuilt from shards has both instants at the arrival of its first shard.
// A frame stream that broke the frame format is handed on too, for the watch to judge: `format_error` is
// then the decoding error's kind, `header_bytes` the first (up to 92) bytes the reader read and `payload`
// the bytes it read after them; `header` is not decoded (all zero).
struct ReceivedFrame {
    FrameView header_bytes;
    FrameView payload;
    FrameHeader header;
    rt::Instant accepted_at{};
    rt::Instant received_at{};
    // How it came: 1 rebuilt from error-correction shards (datagrams), 0 on a frame stream.
    std::uint8_t datagram_flag{0};
    // Of a frame rebuilt from shards: 1 when parity had to restore missing data shards, 0 when every data
    // shard came; kParityNone on a frame stream.
    std::uint8_t parity_used{kParityNone};
    std::optional<proto::ErrorKind> format_error;

    // Only for a frame whose header decoded (no `format_error`): exactly 92 bytes.
    std::span<const std::uint8_t, kFrameHeaderBytes> header_span() const noexcept {
        return header_bytes.bytes.first<kFrameHeaderBytes>();
    }
};

enum class FrameStreamOutcome : std::uint8_t {
    Frame = 0,            // one valid frame
    Reset = 1,            // the sender reset the stream before the frame was complete
    TimedOut = 2,         // not complete by its deadline; stopped with code 1
    Malformed = 3,        // broke the frame format; stopped with code 2
    VersionMismatch = 4,  // the header's version was not 2; stopped with code 2
};

struct FrameStreamEvent {
    FrameStreamOutcome outcome{FrameStreamOutcome::Frame};
    ReceivedFrame frame;  // filled with Frame, Malformed and VersionMismatch (the bytes read); empty otherwise
};

// A frame stream the acceptor took, with the instant it took it: the stream's deadline counts from there.
struct AcceptedFrameStream {
    std::unique_ptr<p2p::RecvStream> stream;
    rt::Instant accepted_at{};
};

// Application codes on frame streams.
inline constexpr std::uint64_t kFrameStreamLate = 1;       // missed its deadline (reset or stopped)
inline constexpr std::uint64_t kFrameStreamMalformed = 2;  // the receiver stopped a stream that broke the format

}  // namespace qm::transport
