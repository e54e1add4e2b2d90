#include "transport/drivers/frame_sender.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/timer.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/log.hpp"

namespace qm::transport {

proto::ProtoResult<SignedFrame> StreamFrameSigner::sign(std::span<const std::uint8_t> payload, bool key_frame,
                                                        std::uint64_t capture_us) {
    auto header = streamer_frame_header(codec_, key_frame, next_seq_, capture_us, tag_,
                                        static_cast<std::uint32_t>(std::min<std::size_t>(payload.size(), UINT32_MAX)));
    auto header_bytes = write_signed_frame_header(header, payload, *signer_);
    if (!header_bytes) return std::unexpected(header_bytes.error());
    auto bytes = std::make_shared<p2p::Bytes>();
    bytes->reserve(kFrameHeaderBytes + payload.size());
    bytes->insert(bytes->end(), header_bytes->begin(), header_bytes->end());
    bytes->insert(bytes->end(), payload.begin(), payload.end());
    ++next_seq_;  // wraps at 2^32
    return SignedFrame{std::move(bytes), header};
}

namespace {

const auto& frames_log() {
    static const auto logger = transport_logger("transport::frames");
    return logger;
}

void give_up(p2p::SendStream& stream, MediaLink& link) {
    if (stream.reset(kFrameStreamLate)) link.event_counts().add(LinkEvent::frame_streams_abandoned);
}

// A frame's stream until it is handed to the send queue: one given up on the way (late, a write error, the
// viewer's stop) is reset with code 1, and so is one whose send is abandoned mid-write (the sender's input
// closed and its task unwound): released as it stands, the layer would finish it and deliver the frame cut
// short as if it were whole.
class FrameStream {
  public:
    explicit FrameStream(MediaLink& link) : link_(link) {}
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;
    ~FrameStream() {
        if (stream) give_up(*stream, link_);
    }
    // The finished stream, for the send queue; nothing is reset any more.
    std::unique_ptr<p2p::SendStream> hand_over() { return std::move(stream); }
    // Released without a reset: the layer has closed it already.
    void release() { stream.reset(); }

    std::unique_ptr<p2p::SendStream> stream;

  private:
    MediaLink& link_;
};

// What the three steps (open, write, finish) came to: nullopt when the stream is finished and ready for the
// send queue.
using StepsOutcome = std::optional<FrameSendOutcome>;

StepsOutcome failed_write(const p2p::StreamError& error) {
    if (error.kind == p2p::StreamErrorKind::Stopped) return FrameSendOutcome::Stopped;
    if (error.kind == p2p::StreamErrorKind::ConnectionLost) return FrameSendOutcome::Lost;
    return FrameSendOutcome::Abandoned;
}

void prioritise(p2p::SendStream& stream, const SignedFrame& frame) {
    stream.set_priority(frame_stream_priority(frame.header.frame_seq, frame.header.key_frame()));
}

// Without a suspension: true when stream credit and send window let all three steps run now, with their
// outcome in `outcome`; false when one must wait (`stream` is set once it opened). Nothing here arms a
// timer or hands the task to the executor, so the frame's data and its end are queued before the
// connection's next flush and leave in the same packets.
bool try_open_write_finish(p2p::Connection& connection, const SignedFrame& frame,
                           std::unique_ptr<p2p::SendStream>& stream, StepsOutcome& outcome) {
    auto opened = connection.try_open_uni();
    if (!opened) return false;
    if (!*opened) {
        outcome = FrameSendOutcome::Lost;
        return true;
    }
    stream = std::move(**opened);
    prioritise(*stream, frame);
    auto write = stream->try_write_shared(frame.bytes);
    if (!write) return false;
    if (!*write) {
        outcome = failed_write(write->error());
    } else if (!stream->finish()) {
        outcome = FrameSendOutcome::Closed;
    } else {
        outcome = std::nullopt;
    }
    return true;
}

// The same steps, waiting where they must; the stream opens only when `stream` is not open yet.
p2p::Task<StepsOutcome> open_write_finish(p2p::Connection& connection, const SignedFrame& frame,
                                          std::unique_ptr<p2p::SendStream>& stream) {
    if (!stream) {
        auto opened = co_await connection.open_uni();
        if (!opened) co_return FrameSendOutcome::Lost;
        stream = std::move(*opened);
        prioritise(*stream, frame);
    }
    auto write = co_await stream->write_shared(frame.bytes);
    if (!write) co_return failed_write(write.error());
    if (!stream->finish()) co_return FrameSendOutcome::Closed;
    co_return std::nullopt;
}

}  // namespace

p2p::Task<FrameSendOutcome> send_frame_on_stream(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                                 rt::Instant deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    if (clock->now() >= deadline) co_return FrameSendOutcome::Late;

    // The steps run at once where credit and window allow: the deadline cannot pass while nothing waits, and
    // a race against it (two spawned coroutines and a timer, whose ends reach this task through the
    // executor's queue) would only delay the hand-over. Where a step must wait, the rest race the deadline as
    // one: racing each step on its own suspended the task between the write and the finish, so the
    // connection flushed the data first and the end of the stream in a packet of its own, a round later.
    auto connection = link->connection();
    FrameStream frame_stream(*link);
    auto& stream = frame_stream.stream;
    StepsOutcome steps;
    const bool waited = !try_open_write_finish(*connection, frame, stream, steps);
    if (waited) {
        auto waiting = open_write_finish(*connection, frame, stream);
        auto raced = co_await (std::move(waiting) || rt::sleep_until(deadline));
        if (raced.index() == 1) co_return stream ? FrameSendOutcome::Abandoned : FrameSendOutcome::Late;
        steps = std::get<0>(raced);
    }
    switch (steps.value_or(FrameSendOutcome::Sent)) {
        case FrameSendOutcome::Sent: break;
        case FrameSendOutcome::Stopped:
            frames_log()->debug("frame stream stopped by the receiver");
            co_return FrameSendOutcome::Stopped;
        case FrameSendOutcome::Closed:
            frames_log()->debug("frame stream closed before finish");
            frame_stream.release();
            co_return FrameSendOutcome::Closed;
        default: co_return *steps;
    }
    QueuedFrameStream queued{frame_stream.hand_over(), deadline};
    try_send_link_message(*link, std::move(queued), executor);
    // A caller sending frames back to back still gives the loop a turn per frame, as a send that waited did:
    // this frame's flush, posted before this turn, goes out before the next frame is queued.
    if (!waited) co_await asio::post(executor, asio::use_awaitable);
    co_return FrameSendOutcome::Sent;
}

}  // namespace qm::transport
