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

}  // namespace

p2p::Task<FrameSendOutcome> send_frame_on_stream(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                                 rt::Instant deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    if (clock->now() >= deadline) co_return FrameSendOutcome::Late;

    auto connection = link->connection();
    auto opened = co_await (connection->open_uni() || rt::sleep_until(deadline));
    if (opened.index() == 1) co_return FrameSendOutcome::Late;
    auto& stream_result = std::get<0>(opened);
    if (!stream_result) co_return FrameSendOutcome::Lost;
    std::unique_ptr<p2p::SendStream> stream = std::move(*stream_result);

    auto written = co_await (stream->write_shared(frame.bytes) || rt::sleep_until(deadline));
    if (written.index() == 1) {
        give_up(*stream, *link);
        co_return FrameSendOutcome::Abandoned;
    }
    auto& write = std::get<0>(written);
    if (!write) {
        if (write.error().kind == p2p::StreamErrorKind::Stopped) {
            frames_log()->debug("frame stream stopped by the receiver");
            co_return FrameSendOutcome::Stopped;
        }
        if (write.error().kind == p2p::StreamErrorKind::ConnectionLost) co_return FrameSendOutcome::Lost;
        give_up(*stream, *link);
        co_return FrameSendOutcome::Abandoned;
    }
    if (!stream->finish()) {
        frames_log()->debug("frame stream closed before finish");
        co_return FrameSendOutcome::Closed;
    }
    QueuedFrameStream queued{std::move(stream), deadline};
    try_send_link_message(*link, std::move(queued), executor);
    co_return FrameSendOutcome::Sent;
}

}  // namespace qm::transport
