/*
 * Reads and writes length-prefixed records on a connection's control stream. Incoming bytes pass
 * from try_read through take, which fills a two-byte length and then a body, until poll has a
 * record, an end or an error for read_control_record. Progress lives in ControlRecvHalf, not in
 * the wait, so a partly read record carries over to the next call. Writing goes one record at a
 * time until finish_control_stream ends it. Both halves consult the shared link, whose broken
 * state turns their errors into StreamClosed. control_stream_task closes the connection when it
 * accepts a bidirectional stream.
 */
#include "transport/control/control_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace qm::transport {
namespace {

using ReadResult = std::expected<std::optional<p2p::Bytes>, ControlError>;

ControlError lost(const p2p::ConnectionError& error) {
    return ControlError{ControlErrorKind::ConnectionLost, close_reason_from(error, 0), {}};
}

// Reset by the peer, stopped, already closed: the stream is of no further use.
ControlError from_stream_error(const p2p::StreamError& error) {
    if (error.kind == p2p::StreamErrorKind::ConnectionLost) return lost(error.connection);
    return ControlError::stream_closed();
}

}  // namespace

const char* control_error_text(ControlErrorKind kind) noexcept {
    switch (kind) {
        case ControlErrorKind::ConnectionLost:
            return "the connection was lost";
        case ControlErrorKind::BadLength:
            return "a control record's length is out of bounds";
        case ControlErrorKind::RecordTimedOut:
            return "a control record was not complete in time";
        case ControlErrorKind::StreamClosed:
            return "the control stream is closed";
    }
    return "unknown control stream error";
}

ControlChannel new_control_channel(const std::shared_ptr<MediaLink>& link, std::unique_ptr<p2p::SendStream> send,
                                   std::unique_ptr<p2p::RecvStream> recv, rt::Instant now) {
    return ControlChannel{ControlSendHalf(link, std::move(send)), ControlRecvHalf(std::move(recv), link, now)};
}

// The unfilled rest of the current length or body. read_available asks the stream for at most this
// many bytes, so that a read does not run on into the next field.
std::span<std::uint8_t> ControlRecvHalf::destination() noexcept {
    if (phase_ == Phase::Length) return std::span(length_bytes_).subspan(length_received_);
    return std::span(buffer_).subspan(body_received_, body_len_ - body_received_);
}

void ControlRecvHalf::reset_record() noexcept {
    phase_ = Phase::Length;
    length_received_ = 0;
    body_received_ = 0;
    body_len_ = 0;
    length_bytes_ = {};
    record_started_.reset();
}

std::optional<ReadResult> ControlRecvHalf::take(std::span<const std::uint8_t> bytes, rt::Instant now) {
    auto dest = destination();
    const std::size_t n = std::min(bytes.size(), dest.size());
    std::copy_n(bytes.begin(), n, dest.begin());
    // Set by the record's first byte only, so later bytes do not extend its deadline.
    if (!record_started_) record_started_ = now;
    if (phase_ == Phase::Length) {
        length_received_ += n;
        if (length_received_ < 2) return std::nullopt;
        // Big-endian, and counting the body alone: bytes 0x01 0x2C announce 300 more bytes.
        const std::uint64_t length = (std::uint64_t{length_bytes_[0]} << 8) | length_bytes_[1];
        // The bounds are those of the link's state now, when the length is complete.
        const bool authenticated = link_->authenticated();
        const std::uint64_t low = authenticated ? kRecordMin : kPreAuthRecordMin;
        const std::uint64_t high = authenticated ? kRecordMax : kPreAuthRecordMax;
        if (length < low || length > high) {
            const char* field = authenticated ? "control message" : "pre-auth control message";
            return ReadResult(std::unexpected(
                ControlError{ControlErrorKind::BadLength, {}, proto::ProtoError::length_out_of_range(length, field)}));
        }
        buffer_.assign(length, 0);  // keeps the capacity of longer records before
        body_len_ = length;
        phase_ = Phase::Body;
        return std::nullopt;
    }
    body_received_ += n;
    if (body_received_ < body_len_) return std::nullopt;
    // Copied out before reset_record, which zeroes body_len_; buffer_ keeps its storage for the
    // next record.
    p2p::Bytes record(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(body_len_));
    reset_record();
    // The gate is asked after the reset, so a dropped record leaves the half ready for the next
    // length.
    if (!control_gate_.admit(now)) {
        if (control_gate_.report_due(now)) link_->count_anomaly(control_gate_.report_kind());
        return std::nullopt;  // dropped unseen; reading goes on with the next record
    }
    return ReadResult(std::move(record));
}

// Empty between records, so an idle stream does not time out here.
std::optional<rt::Instant> ControlRecvHalf::record_deadline() const noexcept {
    if (!record_started_) return std::nullopt;
    return rt::saturating_add(*record_started_, kRecordDeadline);
}

// Keeps reading until a record is complete, the stream ends or fails, or nothing more is ready
// (nullopt). An empty chunk marks the end of the stream: between records that is an orderly end,
// returned as a success holding no record, but inside a record it is an error.
std::optional<ReadResult> ControlRecvHalf::read_available(rt::Instant now) {
    for (;;) {
        auto got = recv_->try_read(destination().size());
        if (!got) {
            // Only once the stream has nothing more: bytes already there are taken even after the deadline.
            if (auto deadline = record_deadline(); deadline && now >= *deadline) {
                return ReadResult(std::unexpected(ControlError{ControlErrorKind::RecordTimedOut}));
            }
            return std::nullopt;
        }
        if (!*got) return ReadResult(std::unexpected(from_stream_error(got->error())));
        if ((*got)->empty()) {
            if (record_started_) return ReadResult(std::unexpected(ControlError::stream_closed()));
            return ReadResult(std::optional<p2p::Bytes>());
        }
        if (auto done = take(**got, now)) return done;
    }
}

std::optional<ReadResult> ControlRecvHalf::poll(rt::Instant now) {
    if (failed_) return ReadResult(std::unexpected(ControlError::stream_closed()));
    auto result = read_available(now);
    if (!result) return std::nullopt;
    // An orderly end has a value and so is no failure. After an error, each later poll answers
    // StreamClosed without touching the stream.
    failed_ = !result->has_value();
    if (failed_ && link_->control_state() == kControlBroken) *result = std::unexpected(ControlError::stream_closed());
    return result;
}

// The timer runs on the same clock that poll reads, so both measure a record's deadline alike.
ControlRecordWait::ControlRecordWait(ControlRecvHalf& half, const asio::any_io_executor& executor)
    : half_(&half),
      clock_(rt::clock_for(executor)),
      timer_(executor, clock_),
      waits_owner_(half.recv_ ? half.recv_->waits_owner() : nullptr) {}

rt::WatchPoint ControlRecordWait::stream_watch() { return half_->recv_->read_watch(); }

std::optional<ReadResult> ControlRecordWait::poll() {
    auto result = half_->poll(clock_->now());
    if (result) {
        timer_.disarm();
    } else if (auto deadline = half_->record_deadline()) {
        // A record arriving in many pieces keeps one deadline, so the timer is not armed again on
        // every poll.
        if (timer_.deadline() != deadline) timer_.arm_at(*deadline);
    } else {
        timer_.disarm();
    }
    return result;
}

p2p::Task<ReadResult> read_control_record(ControlRecvHalf& half) {
    ControlRecordWait wait(half, co_await asio::this_coro::executor);
    auto stream = wait.stream();
    auto deadline = wait.deadline();
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(stream), rt::branch(deadline));
    if (picked.index() == 0) co_return std::move(std::get<0>(picked));
    co_return std::move(std::get<1>(picked));
}

// Sends the bytes as given, so the caller must already have put the length in front, and the span
// must stay valid until the task completes. A second write started while one is pending is refused
// with StreamClosed.
p2p::Task<std::expected<void, ControlError>> write_control_record(ControlSendHalf& half,
                                                                  std::span<const std::uint8_t> record) {
    if (half.finished_ || half.writing_) co_return std::unexpected(ControlError::stream_closed());
    // Stays set unless the write completes: a write abandoned half-way leaves a record that cannot be ended.
    half.writing_ = true;
    auto written = co_await half.send_->write_all(record);
    if (written) {
        half.writing_ = false;
        co_return std::expected<void, ControlError>{};
    }
    if (half.link_->control_state() == kControlBroken) co_return std::unexpected(ControlError::stream_closed());
    co_return std::unexpected(from_stream_error(written.error()));
}

// Ends the send side once, then waits up to kFinishWait for stopped(). Running out of time (index
// 1) counts as success, and so does any stream error other than a lost connection. A repeated call
// skips finish() but waits again.
p2p::Task<std::expected<void, CloseReason>> finish_control_stream(ControlSendHalf& half) {
    using namespace asio::experimental::awaitable_operators;
    if (!half.finished_) {
        half.finished_ = true;
        (void)half.send_->finish();
    }
    auto executor = co_await asio::this_coro::executor;
    rt::Timer limit(executor);
    limit.arm_after(kFinishWait);
    auto outcome = co_await (half.send_->stopped() || limit.wait());
    if (outcome.index() == 1) co_return std::expected<void, CloseReason>{};
    const auto& stopped = std::get<0>(outcome);
    if (!stopped && stopped.error().kind == p2p::StreamErrorKind::ConnectionLost) {
        co_return std::unexpected(close_reason_from(stopped.error().connection, 0));
    }
    co_return std::expected<void, CloseReason>{};
}

// Waits for one bidirectional stream and treats its arrival as a breach: both its halves are
// dropped unused and the connection is closed. The link is told before the close, because the
// control halves look at control_state() when an operation fails, and the close can make them
// fail. Holding link by value keeps it alive during the wait.
p2p::Task<void> control_stream_task(std::shared_ptr<MediaLink> link) {
    const auto connection = link->connection();
    if (!connection) co_return;
    auto second = co_await connection->accept_bi();
    if (!second) co_return;  // the connection ended
    second->send.reset();
    second->recv.reset();
    link->break_control();
    connection->close(kCloseControlRules);
}

}  // namespace qm::transport
