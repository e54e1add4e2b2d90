#pragma once
// Reading one frame from one frame stream, and the reader tasks that do it for a link.
//
// `read_frame` reads the 92 header bytes (asking for exactly the bytes still missing, so no chunk crosses
// into the payload), decodes them, reserves the frame's size in the pool's budget when it fits (and then
// sizes the buffer to the whole frame once), has the QUIC layer put the payload straight into the buffer,
// never past the frame's end, and requires the stream to end right after the frame. Every wait races the
// deadline: the read is looked at first, so data that is already there wins over a deadline that has just
// passed. The reservation is given back exactly once, however the read ends, even when the task is aborted.
//
// Outcomes, and what the reader does with the stream (ReadFailure → FrameStreamOutcome):
// - a valid frame: Frame; the stream already ended;
// - the deadline passed: TimedOut; stopped with code 1;
// - the header's version is not 2 (kind 4): VersionMismatch; stopped with code 2;
// - any other decoding error, the end before the frame is complete, bytes after it, an empty chunk or one
//   longer than asked: Malformed; stopped with code 2;
// - reset by the sender: Reset; released;
// - the connection lost, or the stream closed on this side: no event; released.
// With VersionMismatch and Malformed the bytes read so far stay in the buffer and the event carries them as
// a frame with its `format_error` (the header's decoding error, Truncated for a stream that ended inside
// the header, TrailingBytes for bytes after the frame), so that the watch can judge the streamer by them.
// Nothing is logged: the events are the only report.

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "transport/frames/received_frame.hpp"

namespace qm::transport {

enum class ReadFailure : std::uint8_t {
    TimedOut = 0,
    VersionMismatch = 1,
    Malformed = 2,
    Reset = 3,
    Lost = 4,  // connection lost or stream gone: no event
};

// `buffer` becomes the frame's buffer on success; on failure it is handed back through `buffer`, holding
// the bytes read with VersionMismatch and Malformed, whose decoding error's kind goes to `format_error`.
asio::awaitable<std::expected<ReceivedFrame, ReadFailure>> read_frame(p2p::RecvStream& stream,
                                                                     const std::shared_ptr<FramePool>& pool,
                                                                     std::vector<std::uint8_t>& buffer,
                                                                     rt::Instant accepted_at, rt::Instant deadline,
                                                                     proto::ErrorKind& format_error);

// How many of a link's readers are idle (waiting for a stream, at the queue or for its mutex). While one is,
// that reader accepts the connection's next stream itself; the acceptor task takes them only while none is,
// and hears when the last idle reader leaves.
struct IdleReaders {
    std::atomic<std::size_t> count{0};
    rt::Notify none_left;
};

// The accepted-stream queue's receiving end, shared by a link's readers; one idle reader waits on it at a
// time, the others wait for the mutex in arrival order. The waiting reader takes queued streams first (the
// acceptor's, stamped while every reader was busy), then accepts the connection's next stream itself and
// stamps it. Without a connection the readers take only queued streams.
struct SharedFrameStreams {
    rt::AsyncMutex mutex;
    rt::Receiver<AcceptedFrameStream> receiver;
    std::shared_ptr<p2p::Connection> connection;
    std::shared_ptr<IdleReaders> idle = std::make_shared<IdleReaders>();
    bool connection_ended{false};  // an accept failed: only the queue is left
};

// Takes streams one at a time and sends one event per stream (waiting while the event channel is full,
// holding the stream). Ends when the queue is closed and empty, or the event channel is closed.
asio::awaitable<void> frame_reader_task(rt::Duration receive_timeout, std::shared_ptr<SharedFrameStreams> streams,
                                        std::shared_ptr<FramePool> pool, rt::Sender<FrameStreamEvent> events);

}  // namespace qm::transport
