#pragma once
// The serving side's frame send queue: finished frame streams wait here for their deadline.
//
// A finished stream is still being sent and retransmitted until the receiver acknowledged all of it. The
// queue keeps each stream with its frame's deadline and, when the deadline passes, resets it with code 1
// (which ends its transmission if it is still open). A stream delivered in time is simply released then.
//
// - One queue per link: a 64-place channel whose only sending end lives in the link's `FrameSendQueue`,
//   and one task that owns the receiving end. Both are made by the first hand-over on the link.
// - A hand-over takes the stream in every case and never waits: when 64 streams wait in the channel, or
//   the task has ended, the stream is reset at once with code 1.
// - The task keeps the streams ordered by deadline (equal deadlines in hand-over order) and holds one
//   timer, re-set only when the earliest deadline changes. Entries sharing a deadline leave one per turn.
// - Counting: every reset the QUIC layer accepts adds 1 to the link's `frame_streams_abandoned`. The task
//   reaches that counter only through a weak reference, so a reset after the link has gone (or on a link
//   that never gave one) is not counted.
// - When the link (and with it the sending end) goes, the task takes what is still in the channel, finds
//   it closed and ends; streams still waiting are released without a reset and not counted.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "p2p/quic.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "transport/link/counters.hpp"

namespace qm::transport {

inline constexpr std::size_t kFrameSendQueuePlaces = 64;

struct QueuedFrameStream {
    std::unique_ptr<p2p::SendStream> stream;  // written completely and finished
    rt::Instant deadline{};
};

// The sending end of one link's queue; the link keeps it in its set-once `frame_queue` cell.
class FrameSendQueue {
  public:
    // Makes the channel and spawns the task on `executor`. `task_counter`: where the task counts its
    // deadline resets (empty: not counted).
    static std::shared_ptr<FrameSendQueue> start(const asio::any_io_executor& executor,
                                                 std::weak_ptr<LinkEventCounts> task_counter);
    explicit FrameSendQueue(rt::Sender<QueuedFrameStream> sender) : sender_(std::move(sender)) {}

    // Takes the stream in every case and never waits; a stream that cannot be queued is reset at once with
    // code 1 and counted in `counter` when the reset is accepted.
    void try_send(QueuedFrameStream item, LinkEventCounts& counter);

  private:
    rt::Sender<QueuedFrameStream> sender_;
};

asio::awaitable<void> frame_send_queue_task(rt::Receiver<QueuedFrameStream> receiver,
                                            std::weak_ptr<LinkEventCounts> counter);

// Resets with code 1 and counts when the QUIC layer accepted the reset.
void reset_late_frame_stream(p2p::SendStream& stream, LinkEventCounts* counter);

}  // namespace qm::transport
