#include "transport/drivers/frame_sender.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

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

// Opens, writes and finishes, leaving the stream in `stream` as soon as it is open. The three steps run
// without a suspension of their own when credit and send window allow, so the data and its end are queued
// before the connection's next flush and leave in the same packets.
p2p::Task<std::optional<FrameSendOutcome>> open_write_finish(p2p::Connection& connection, const SignedFrame& frame,
                                                           std::unique_ptr<p2p::SendStream>& stream) {
    auto opened = co_await connection.open_uni();
    if (!opened) co_return FrameSendOutcome::Lost;
    stream = std::move(*opened);
    stream->set_priority(frame_stream_priority(frame.header.frame_seq, frame.header.key_frame()));
    auto write = co_await stream->write_shared(frame.bytes);
    if (!write) {
        if (write.error().kind == p2p::StreamErrorKind::Stopped) co_return FrameSendOutcome::Stopped;
        if (write.error().kind == p2p::StreamErrorKind::ConnectionLost) co_return FrameSendOutcome::Lost;
        co_return FrameSendOutcome::Abandoned;
    }
    if (!stream->finish()) co_return FrameSendOutcome::Closed;
    co_return std::nullopt;  // finished: ready for the send queue
}

}  // namespace

p2p::Task<FrameSendOutcome> send_frame_on_stream(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                                 rt::Instant deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    if (clock->now() >= deadline) co_return FrameSendOutcome::Late;

    // One race against the deadline for the three steps: racing each step on its own suspended the task
    // between the write and the finish, so the connection flushed the data first and the end of the
    // stream in a packet of its own, a round of sending later.
    auto connection = link->connection();
    std::unique_ptr<p2p::SendStream> stream;
    auto raced = co_await (open_write_finish(*connection, frame, stream) || rt::sleep_until(deadline));
    if (raced.index() == 1) {
        if (!stream) co_return FrameSendOutcome::Late;
        give_up(*stream, *link);
        co_return FrameSendOutcome::Abandoned;
    }
    switch (auto outcome = std::get<0>(raced); outcome.value_or(FrameSendOutcome::Sent)) {
        case FrameSendOutcome::Sent: break;
        case FrameSendOutcome::Stopped:
            frames_log()->debug("frame stream stopped by the receiver");
            co_return FrameSendOutcome::Stopped;
        case FrameSendOutcome::Closed:
            frames_log()->debug("frame stream closed before finish");
            co_return FrameSendOutcome::Closed;
        case FrameSendOutcome::Abandoned:
            give_up(*stream, *link);
            co_return FrameSendOutcome::Abandoned;
        default: co_return *outcome;
    }
    QueuedFrameStream queued{std::move(stream), deadline};
    try_send_link_message(*link, std::move(queued), executor);
    co_return FrameSendOutcome::Sent;
}

}  // namespace qm::transport
