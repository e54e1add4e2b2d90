#pragma once
// One viewer's sender: it takes the viewer's share of the stream from a channel of 4 and puts it on the
// viewer's link, a frame stream or error-corrected datagrams per frame, ready-made datagrams (the audio) at
// once.
//
// Guarantees:
// - At most one frame is in flight and one more is held; a key frame replaces a held frame, any other frame
//   that does not fit is dropped, and `failed` rises at most once per frame in flight for such drops.
// - Nothing goes out before the first key frame, after a gap in the frame numbers or after a failed send,
//   until the next key frame (`FrameGate`).
// - Each frame's deadline follows the connection's round-trip time (`frame_time_left`): a key frame gets the
//   longer budget, the frames after it between the two. The budget runs from the frame's capture, so no frame
//   reaches the viewer later than its budget after it was captured; the time capture and encoding took (a
//   few milliseconds, under 30 ms for 99 in 100 frames on a loaded machine) is part of it.
// - Audio datagrams never wait behind video: they are sent as they arrive, also while a frame is in flight.
// - The task ends when its channel is closed and empty; a frame in flight then is abandoned, not counted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/fec/send.hpp"
#include "transport/fec/shard_sender.hpp"
#include "transport/media_link.hpp"

namespace qm::node::streamer {

inline constexpr std::size_t kSenderInputCapacity = 4;

struct FrameItem {
    std::shared_ptr<const transport::fec::FecBlockPlan> fec;  // only for a viewer on datagrams
    transport::SignedFrame frame;
    std::uint64_t capture_us{0};  // on the streamer's clock, from its origin
    std::uint32_t seq{0};
    bool key_frame{false};
};
struct DatagramItem {
    std::shared_ptr<const p2p::Bytes> bytes;
};
using SenderInput = std::variant<FrameItem, DatagramItem>;

struct SenderStats {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> rtt_us{0};
};

// Which frames are worth sending.
struct FrameGate {
    std::optional<std::uint64_t> last_key_capture_us;
    std::optional<std::uint32_t> last_seq;
    bool waiting_for_key{true};

    // Whether the frame is to be sent (it is remembered either way).
    bool admit(std::uint32_t seq, bool key_frame, std::uint64_t capture_us) noexcept;
};

// The time left for a frame: its budget (the longer one for a key frame, else shrinking from it towards the
// shorter one with the capture time since the last key frame) minus the time since its capture, at least
// zero.
rt::Duration frame_time_left(const FrameGate& gate, std::uint64_t rtt_us, bool key_frame,
                             std::uint64_t capture_us, std::uint64_t now_us) noexcept;

// Whether a send's outcome counts as sent: a frame stream finished and handed over, stopped by the viewer or
// closed before its finish; a datagram run whose every block's data shards went out.
bool send_succeeded(const transport::VideoSendOutcome& outcome) noexcept;

struct SenderArgs {
    rt::Instant origin;
    std::shared_ptr<transport::MediaLink> link;
    rt::Receiver<SenderInput> input;
    std::shared_ptr<SenderStats> stats;
    std::uint64_t viewer{0};
};

asio::awaitable<void> viewer_sender_task(SenderArgs args);

}  // namespace qm::node::streamer
