#include "transport/frames/frame_reader.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <optional>

#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace qm::transport {

namespace {

ReadFailure failure_of(const p2p::StreamError& error) noexcept {
    return error.kind == p2p::StreamErrorKind::Reset ? ReadFailure::Reset : ReadFailure::Lost;
}

// Ends the layer's landing into the frame's buffer however the read ends, before the buffer moves on.
struct EndLanding {
    explicit EndLanding(p2p::RecvStream& s) : stream(s) {}
    p2p::RecvStream& stream;
    EndLanding(const EndLanding&) = delete;
    EndLanding& operator=(const EndLanding&) = delete;
    ~EndLanding() { stream.end_landing(); }
};

// A read's deadline. Its timer is made and armed only when a read has to wait: most frames arrive whole
// before their reader looks, and then setting up and cancelling a timer would cost more than the read.
class ReadDeadline {
  public:
    ReadDeadline(asio::any_io_executor executor, std::shared_ptr<rt::Clock> clock, rt::Instant at)
        : executor_(std::move(executor)), clock_(std::move(clock)), at_(at) {}
    bool passed() const { return clock_->now() >= at_; }
    rt::Timer& timer() {
        if (!timer_) {
            timer_.emplace(executor_, clock_);
            timer_->arm_at(at_);
        }
        return *timer_;
    }

  private:
    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Instant at_;
    std::optional<rt::Timer> timer_;
};

// The next result of `source`, or nothing when the deadline came first. The read is polled before the
// deadline is looked at, so data that is already there wins over a deadline that has just passed.
template <class Source>
asio::awaitable<std::optional<typename rt::Branch<Source>::result_type>> before_deadline(Source& source,
                                                                                        ReadDeadline& deadline) {
    if (auto taken = source.select_poll()) co_return std::move(*taken);
    if (deadline.passed()) co_return std::nullopt;
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(source), rt::branch(deadline.timer()));
    if (picked.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(picked));
}

}  // namespace

asio::awaitable<std::expected<ReceivedFrame, ReadFailure>> read_frame(p2p::RecvStream& stream,
                                                                     const std::shared_ptr<FramePool>& pool,
                                                                     std::vector<std::uint8_t>& buffer,
                                                                     rt::Instant accepted_at, rt::Instant deadline,
                                                                     proto::ErrorKind& format_error) {
    using Result = std::expected<ReceivedFrame, ReadFailure>;
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    ReadDeadline until(executor, clock, deadline);
    auto owner = stream.waits_owner();

    // The header, asking for exactly what is still missing.
    FrameHeaderBytes header_bytes{};
    std::size_t have = 0;
    // A stream that broke the format before its payload: the header bytes read go back in `buffer`.
    auto broken_header = [&](proto::ErrorKind kind) {
        buffer.assign(header_bytes.begin(), header_bytes.begin() + static_cast<std::ptrdiff_t>(have));
        format_error = kind;
        return Result(std::unexpect, kind == proto::ErrorKind::BadFrameHeader ? ReadFailure::VersionMismatch
                                                                              : ReadFailure::Malformed);
    };
    while (have < kFrameHeaderBytes) {
        const std::size_t missing = kFrameHeaderBytes - have;
        auto source = stream.readable(missing);
        auto chunk = co_await before_deadline(source, until);
        if (!chunk) co_return Result(std::unexpect, ReadFailure::TimedOut);
        if (!*chunk) co_return Result(std::unexpect, failure_of(chunk->error()));
        if ((*chunk)->empty() || (*chunk)->size() > missing) co_return broken_header(proto::ErrorKind::Truncated);
        std::copy((*chunk)->begin(), (*chunk)->end(), header_bytes.begin() + have);
        have += (*chunk)->size();
    }
    auto header = decode_frame_header(header_bytes);
    if (!header) co_return broken_header(header.error().kind);
    const std::size_t frame_size = kFrameHeaderBytes + header->payload_len;

    // Size the buffer to the whole frame once, when the budget allows it.
    BudgetReservation reservation;
    const std::size_t need = frame_size > buffer.capacity() ? frame_size - buffer.capacity() : 0;
    if (pool->try_reserve(need)) {
        reservation = BudgetReservation(pool, need);
        if (buffer.capacity() < frame_size) buffer.reserve(frame_size);
    }
    buffer.clear();
    buffer.insert(buffer.end(), header_bytes.begin(), header_bytes.end());

    // The payload: the layer appends what it holds and lands later bytes in the buffer itself, never past the
    // frame's end, so bytes after the frame stay for the end check.
    EndLanding landing(stream);
    // A stream that broke the format after its header: `buffer` holds what was read.
    auto broken = [&](proto::ErrorKind kind) {
        format_error = kind;
        return Result(std::unexpect, ReadFailure::Malformed);
    };
    auto broken_by_decoding = [&] {
        auto decoded = decode_frame(buffer);
        return broken(decoded ? proto::ErrorKind::Truncated : decoded.error().kind);
    };
    while (buffer.size() < frame_size) {
        auto source = stream.readable_into(buffer, frame_size);
        auto added = co_await before_deadline(source, until);
        if (!added) co_return Result(std::unexpect, ReadFailure::TimedOut);
        if (!*added) co_return Result(std::unexpect, failure_of(added->error()));
        if (**added == 0) co_return broken_by_decoding();  // ended early
    }

    // The stream must end right after the frame.
    {
        auto source = stream.readable(1);
        auto end = co_await before_deadline(source, until);
        if (!end) co_return Result(std::unexpect, ReadFailure::TimedOut);
        if (!*end) co_return Result(std::unexpect, failure_of(end->error()));
        if (!(*end)->empty()) co_return broken(proto::ErrorKind::TrailingBytes);
    }

    if (buffer.size() != frame_size) co_return broken_by_decoding();
    auto decoded = decode_frame(buffer);
    if (!decoded) co_return broken(decoded.error().kind);
    auto owner_buffer = std::make_shared<const FrameBuffer>(std::move(buffer), pool);
    buffer = {};
    const auto all = owner_buffer->bytes();
    ReceivedFrame frame{FrameView{owner_buffer, all.first(kFrameHeaderBytes)},
                        FrameView{owner_buffer, all.subspan(kFrameHeaderBytes)},
                        *decoded,
                        accepted_at,
                        clock->now(),
                        0,  // on a frame stream, not as shards
                        kParityNone};
    co_return frame;
}

namespace {

// Counts a reader idle while it waits for a stream; the last one to leave tells the acceptor.
class IdleMark {
  public:
    explicit IdleMark(IdleReaders& idle) : idle_(idle) { idle_.count.fetch_add(1, std::memory_order_acq_rel); }
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;
    ~IdleMark() {
        if (idle_.count.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_.none_left.notify_one();
    }

  private:
    IdleReaders& idle_;
};

asio::awaitable<std::optional<AcceptedFrameStream>> take_next_stream(SharedFrameStreams& streams) {
    IdleMark idle(*streams.idle);
    auto guard = co_await streams.mutex.lock();
    if (!streams.connection || streams.connection_ended) co_return co_await streams.receiver.recv();
    // Queued streams first, then the connection's next one, accepted here without a hand-over.
    auto executor = co_await asio::this_coro::executor;
    auto owner = streams.connection->waits_owner();
    auto incoming = streams.connection->incoming_uni();
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(streams.receiver), rt::branch(incoming));
    if (picked.index() == 0) co_return std::move(std::get<0>(picked));
    auto& accepted = std::get<1>(picked);
    if (!accepted) {
        // The connection ended: the acceptor sees it too and ends, and the queue drains and closes.
        streams.connection_ended = true;
        co_return co_await streams.receiver.recv();
    }
    // A named item: g++ 12 destroys a braced temporary inside a co_await expression twice.
    AcceptedFrameStream item{std::move(*accepted), rt::clock_for(executor)->now()};
    co_return std::optional<AcceptedFrameStream>(std::move(item));
}

// What a stream that broke the frame format held, as a frame for the watch to judge.
ReceivedFrame broken_frame(std::vector<std::uint8_t> bytes, const std::shared_ptr<FramePool>& pool,
                           proto::ErrorKind error, rt::Instant accepted_at, rt::Instant received_at) {
    auto owner = std::make_shared<const FrameBuffer>(std::move(bytes), pool);
    const auto all = owner->bytes();
    const std::size_t header = std::min(all.size(), kFrameHeaderBytes);
    ReceivedFrame frame{FrameView{owner, all.first(header)}, FrameView{owner, all.subspan(header)}, FrameHeader{},
                        accepted_at, received_at, 0, kParityNone};
    frame.format_error = error;
    return frame;
}

// Reads one stream and sends its event; false when the event channel is closed. The stream is released
// when this returns, after its event left: a reader that waits for room holds its stream.
asio::awaitable<bool> read_and_report(AcceptedFrameStream item, rt::Duration receive_timeout,
                                      std::shared_ptr<FramePool> pool, rt::Sender<FrameStreamEvent>& events) {
    const auto deadline = rt::saturating_add(item.accepted_at, receive_timeout);
    auto buffer = pool->take_buffer();
    proto::ErrorKind format_error{};
    auto result = co_await read_frame(*item.stream, pool, buffer, item.accepted_at, deadline, format_error);
    FrameStreamEvent event;
    if (result) {
        event = FrameStreamEvent{FrameStreamOutcome::Frame, std::move(*result)};
    } else {
        if (result.error() == ReadFailure::VersionMismatch || result.error() == ReadFailure::Malformed) {
            const auto now = rt::clock_for(co_await asio::this_coro::executor)->now();
            event.frame = broken_frame(std::move(buffer), pool, format_error, item.accepted_at, now);
        } else {
            pool->return_buffer(std::move(buffer));
        }
        switch (result.error()) {
            case ReadFailure::TimedOut:
                item.stream->stop(kFrameStreamLate);
                event.outcome = FrameStreamOutcome::TimedOut;
                break;
            case ReadFailure::VersionMismatch:
                item.stream->stop(kFrameStreamMalformed);
                event.outcome = FrameStreamOutcome::VersionMismatch;
                break;
            case ReadFailure::Malformed:
                item.stream->stop(kFrameStreamMalformed);
                event.outcome = FrameStreamOutcome::Malformed;
                break;
            case ReadFailure::Reset:
                event.outcome = FrameStreamOutcome::Reset;
                break;
            case ReadFailure::Lost:
                co_return true;  // no event
        }
    }
    auto sent = co_await events.send(std::move(event));
    co_return sent.has_value();
}

}  // namespace

asio::awaitable<void> frame_reader_task(rt::Duration receive_timeout, std::shared_ptr<SharedFrameStreams> streams,
                                        std::shared_ptr<FramePool> pool, rt::Sender<FrameStreamEvent> events) {
    for (;;) {
        auto item = co_await take_next_stream(*streams);
        if (!item) co_return;
        if (!co_await read_and_report(std::move(*item), receive_timeout, pool, events)) co_return;
    }
}

}  // namespace qm::transport
