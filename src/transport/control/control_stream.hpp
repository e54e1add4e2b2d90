#pragma once
// The control stream: the one bidirectional stream of a link, carrying length-prefixed control records
// (a u16 big-endian length, then that many bytes) in both directions.
//
// Guarantees:
// - Bounds: a record's length is tested the moment its two length bytes are complete, against the link's
//   authentication at that moment: 39..183 bytes before authentication, 1..4096 after.
// - `read_control_record` keeps all of its progress in the receive half, so it may be abandoned at any wait
//   and the next call resumes the same record. `ControlRecordWait` offers the same read as select sources
//   for a task that waits on records inside a larger wait. It never reads past the current record. A started record
//   must be complete 2 s after its first byte; bytes already there are taken even after that.
// - Records beyond the receive gate (20 per second, bursts of 40) are dropped unseen; each refusal may
//   raise one `ControlRate` anomaly, at most one per second.
// - Any read error fails the receive half for good: later reads answer `StreamClosed` without touching the
//   stream. A peer that finishes between records ends reading cleanly (no record, no error).
// - `write_control_record` writes one whole record in one write. A write that failed or was abandoned (its
//   caller's deadline won) breaks the send half for good, as does `finish_control_stream`.
// - While the link's control state is 2 (being closed for breaking the rules), every error reads as
//   `StreamClosed`.
// Errors (`ControlError`): ConnectionLost (with the connection's end, local code 0), BadLength (a
// `ProtoError` of kind LengthOutOfRange naming "pre-auth control message" or "control message" and the
// length), RecordTimedOut, StreamClosed (the stream ended or was reset inside a record, was stopped or
// closed, or the half had already failed, finished or broken). Aborting a waiting call ends it with asio's
// operation_aborted, as every runtime wait does.
// Each half is used by one task at a time. Everything runs on the connection's executor.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "p2p/quic.hpp"
#include "proto/error.hpp"
#include "rt/clock.hpp"
#include "rt/timer.hpp"
#include "transport/link/close.hpp"
#include "transport/link/rate_gate.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

inline constexpr std::size_t kPreAuthRecordMin = 39;
inline constexpr std::size_t kPreAuthRecordMax = 183;
inline constexpr std::size_t kRecordMin = 1;
inline constexpr std::size_t kRecordMax = 4096;
inline constexpr std::chrono::seconds kRecordDeadline{2};
inline constexpr std::chrono::milliseconds kFinishWait{250};

enum class ControlErrorKind : std::uint8_t { ConnectionLost = 0, BadLength = 1, RecordTimedOut = 2, StreamClosed = 3 };

struct ControlError {
    ControlErrorKind kind{ControlErrorKind::StreamClosed};
    CloseReason reason{};           // ConnectionLost
    proto::ProtoError length{};     // BadLength
    static ControlError stream_closed() { return {ControlErrorKind::StreamClosed}; }
};
inline bool operator==(const ControlError& a, ControlErrorKind kind) { return a.kind == kind; }
const char* control_error_text(ControlErrorKind kind) noexcept;

// A record's body; none when the peer finished its side between two records.
using ControlReadResult = std::expected<std::optional<p2p::Bytes>, ControlError>;

class ControlSendHalf {
  public:
    ControlSendHalf(std::shared_ptr<MediaLink> link, std::unique_ptr<p2p::SendStream> send)
        : link_(std::move(link)), send_(std::move(send)) {}
    bool finished() const noexcept { return finished_; }
    // A write is under way, or one failed or was abandoned: no further write can succeed.
    bool broken() const noexcept { return writing_; }
    const std::shared_ptr<MediaLink>& link() const noexcept { return link_; }

  private:
    friend p2p::Task<std::expected<void, ControlError>> write_control_record(ControlSendHalf&,
                                                                             std::span<const std::uint8_t>);
    friend p2p::Task<std::expected<void, CloseReason>> finish_control_stream(ControlSendHalf&);

    std::shared_ptr<MediaLink> link_;
    std::unique_ptr<p2p::SendStream> send_;
    bool finished_{false};
    bool writing_{false};
};

class ControlRecvHalf {
  public:
    ControlRecvHalf(std::unique_ptr<p2p::RecvStream> recv, std::shared_ptr<MediaLink> link, rt::Instant now)
        : recv_(std::move(recv)), control_gate_(now, kControlGate), link_(std::move(link)) {}
    bool failed() const noexcept { return failed_; }
    // Bytes of the record in progress received so far (length bytes included).
    std::uint64_t progress() const noexcept { return length_received_ + body_received_; }
    std::size_t buffer_capacity() const noexcept { return buffer_.capacity(); }

  private:
    friend class ControlRecordWait;
    enum class Phase : std::uint8_t { Length, Body };

    // Everything that has arrived, read up to the end of the next record: the result once a record is
    // complete or reading failed, none while the record still waits for bytes (or its deadline).
    std::optional<ControlReadResult> poll(rt::Instant now);
    std::optional<ControlReadResult> read_available(rt::Instant now);
    // One step of the reader on bytes that arrived; an error or a complete record ends the call.
    std::optional<ControlReadResult> take(std::span<const std::uint8_t> bytes, rt::Instant now);
    // When the record in progress must be complete; none between records.
    std::optional<rt::Instant> record_deadline() const noexcept;
    std::span<std::uint8_t> destination() noexcept;
    void reset_record() noexcept;

    std::unique_ptr<p2p::RecvStream> recv_;
    Phase phase_{Phase::Length};
    std::uint64_t body_len_{0};
    std::vector<std::uint8_t> buffer_;
    std::optional<rt::Instant> record_started_;
    std::uint64_t length_received_{0};
    std::uint64_t body_received_{0};
    std::array<std::uint8_t, 2> length_bytes_{};
    bool failed_{false};
    RateGate control_gate_;
    std::shared_ptr<MediaLink> link_;
};

struct ControlChannel {
    ControlSendHalf send;
    ControlRecvHalf recv;
};

// The next record as two select sources (rt/select.hpp) of one wait, both giving what
// `read_control_record` would give: `stream()` wakes on the stream's bytes, `deadline()` when the record in
// progress runs out of time. Put them side by side, the stream first, so that bytes already there are taken
// even after the deadline. A record leaves the stream only inside the poll of the branch that returns it;
// abandoning the wait keeps every byte read so far in the receive half. The half must outlive the wait;
// made and used on the connection's executor, for one wait at a time.
class ControlRecordWait {
  public:
    ControlRecordWait(ControlRecvHalf& half, const asio::any_io_executor& executor);

    std::optional<ControlReadResult> poll();

    struct Stream {
        ControlRecordWait* wait{nullptr};
        std::optional<ControlReadResult> select_poll() { return wait->poll(); }
        rt::WatchPoint select_watch() { return wait->stream_watch(); }
    };
    struct Deadline {
        ControlRecordWait* wait{nullptr};
        std::optional<ControlReadResult> select_poll() {
            if (!wait->timer_.expired()) return std::nullopt;
            return wait->poll();
        }
        rt::WatchPoint select_watch() { return wait->timer_.select_watch(); }
    };
    Stream stream() noexcept { return Stream{this}; }
    Deadline deadline() noexcept { return Deadline{this}; }

  private:
    rt::WatchPoint stream_watch();

    ControlRecvHalf* half_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Timer timer_;
    std::shared_ptr<void> waits_owner_;  // keeps the stream's wait points alive while we wait on them
};

// `now` is the gate's epoch: the runtime clock's reading when the channel is made.
ControlChannel new_control_channel(const std::shared_ptr<MediaLink>& link, std::unique_ptr<p2p::SendStream> send,
                                   std::unique_ptr<p2p::RecvStream> recv, rt::Instant now);

// The next admitted record's body (without its length prefix); none when the peer finished its side
// between two records.
p2p::Task<ControlReadResult> read_control_record(ControlRecvHalf& half);
// One complete record, prefix included. Callers race it against their deadline.
p2p::Task<std::expected<void, ControlError>> write_control_record(ControlSendHalf& half,
                                                                  std::span<const std::uint8_t> record);
// Finishes the send side once, then waits at most 250 ms for the peer to stop it or acknowledge everything.
// Fails only when the connection is lost (with its end, local code 0).
p2p::Task<std::expected<void, CloseReason>> finish_control_stream(ControlSendHalf& half);

// The accepting side's guard: ends the connection with code 6 (empty reason, control state 2) when the peer
// opens a second bidirectional stream; otherwise lives until the connection ends.
p2p::Task<void> control_stream_task(std::shared_ptr<MediaLink> link);

}  // namespace qm::transport
