#pragma once
// How the streamer judges what one viewer sends: each control record, each datagram and each change of the
// link's anomaly counters. Pure: the peer task (peer.hpp) feeds it and sends what it decides.
//
// Control records, in this order: more than 4096 bytes; an envelope that does not parse; a kind the
// streamer sends (below 64); a sequence number other than the next expected one; a Hello anywhere but
// first or a first message that is no Hello; a Hello with a stream field; a body its kind's decoder refuses
// (notices carry none); and the tree messages (ShareStreams, ParentFailed, ChildReport, which this streamer
// does not take): each is a violation, with the `ProtoError` that names it. A Hello and a NoticeB advance
// the expected sequence number (saturating); a NoticeC ends reading.
//
// Datagrams are judged as travelling toward the streamer: feedback and clock pings pass, anything else
// (a ClockPong, the viewer's own kinds, refused bytes) is one unacceptable datagram.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "proto/datagram.hpp"
#include "proto/envelope.hpp"
#include "proto/error.hpp"
#include "proto/viewer_message.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/link/link.hpp"

namespace qm::node::streamer {

inline constexpr std::uint32_t kMaxAnomalyReportsPerCounter = 5;

struct NoticeBRecord {
    proto::StreamId8 stream_field{};
};
struct NoticeCRecord {};
struct ControlViolation {
    proto::ProtoError error;
};
using ControlVerdict = std::variant<proto::Hello, NoticeBRecord, NoticeCRecord, ControlViolation>;

// `next_seq` is the sequence number the record must carry; advanced for a Hello and a NoticeB.
ControlVerdict judge_control_record(std::uint32_t& next_seq, std::span<const std::uint8_t> record);

// A failed control read: a broken length, a record cut off or timed out, or a stream that ended inside a
// record (or was reset) is the viewer's violation; a lost connection ends the task.
enum class ReadFailure : std::uint8_t { Violation, LinkClosed };
ReadFailure classify_read_failure(const transport::ControlError& error) noexcept;

struct UnacceptableDatagram {
    proto::ProtoError error;  // kind 255 when the datagram decoded but may not come this way
};
using DatagramVerdict = std::variant<proto::Feedback, proto::ClockPing, UnacceptableDatagram>;
DatagramVerdict judge_datagram(std::span<const std::uint8_t> datagram) noexcept;

// What a feedback message carries beside the report, from the link's statistics now and at the previous
// feedback: bytes sent since then, the round trip in microseconds, the share of packets lost since then in
// parts per million.
struct FeedbackFigures {
    std::uint64_t bytes_sent{0};
    std::uint64_t rtt_us{0};
    std::uint32_t loss_ppm{0};
    friend bool operator==(const FeedbackFigures&, const FeedbackFigures&) = default;
};
FeedbackFigures feedback_figures(const transport::PathStatsSnapshot& previous,
                                 const transport::PathStatsSnapshot& now) noexcept;

// The anomaly reasons to report for a change of the counters, counter 0 first, at most five a counter.
std::vector<std::uint8_t> anomaly_reasons(const transport::LinkAnomalies& previous,
                                          const transport::LinkAnomalies& now);

}  // namespace qm::node::streamer
