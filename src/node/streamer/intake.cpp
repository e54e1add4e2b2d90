/*
 * Turns what one viewer sends, and snapshots of its link, into verdicts and figures, keeping no
 * state here. Control verdicts depend on one another only through the caller's next_seq, so
 * records must be judged in arrival order with the same counter. Refusals come back as values that
 * carry the ProtoError, for the caller to act on. The functions over two snapshots take the
 * earlier one first and treat a counter that went back as unchanged.
 */
#include "node/streamer/intake.hpp"

#include <algorithm>
#include <limits>

#include "node/streamer/status.hpp"

namespace qm::node::streamer {
namespace {

ControlVerdict violation(proto::ProtoError error) {
    return ControlViolation{error};
}

// Saturates because 0 is reserved: judge_control_record reads next_seq == 0 as "no Hello yet", so
// wrapping round would demand a second Hello.
std::uint32_t next_of(std::uint32_t seq) noexcept {
    return seq == std::numeric_limits<std::uint32_t>::max() ? seq : seq + 1;
}

bool all_zero(const proto::StreamId8& id) noexcept {
    return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

ControlVerdict judge_control_record(std::uint32_t& next_seq, std::span<const std::uint8_t> record) {
    if (record.size() > transport::kRecordMax) {
        return violation(proto::ProtoError::length_out_of_range(record.size(), "control message"));
    }
    auto envelope = proto::parse_envelope(record);
    if (!envelope) return violation(envelope.error());
    if (envelope->kind < 64) return violation(proto::ProtoError::unexpected_kind(envelope->kind));
    if (envelope->seq != next_seq)
        return violation(proto::ProtoError::out_of_sequence(next_seq, envelope->seq));
    // The two conditions must agree. A Hello at next_seq 3 gives true against false, another kind
    // at next_seq 0 gives false against true, and both are refused.
    if ((envelope->kind == proto::kKindHello) != (next_seq == 0)) {
        return violation(proto::ProtoError::invalid_value("Hello must be exactly the seq-0 message"));
    }
    if (envelope->kind == proto::kKindHello && !all_zero(envelope->stream_id)) {
        return violation(proto::ProtoError::invalid_value("Hello stream_id"));
    }
    auto message = proto::decode_viewer_control_message(*envelope, record);
    if (!message) return violation(message.error());
    if (auto* hello = std::get_if<proto::Hello>(&*message)) {
        // Advanced only once the body has decoded, so a refused record leaves the caller's counter
        // as it was.
        next_seq = next_of(next_seq);
        return std::move(*hello);
    }
    if (std::holds_alternative<proto::ViewerNoticeB>(*message)) {
        next_seq = next_of(next_seq);
        return NoticeBRecord{envelope->stream_id};
    }
    if (std::holds_alternative<proto::ViewerNoticeC>(*message)) return NoticeCRecord{};
    // ShareStreams, ParentFailed and ChildReport: this streamer forwards nothing through its viewers.
    return violation(proto::ProtoError::unexpected_kind(envelope->kind));
}

ReadFailure classify_read_failure(const transport::ControlError& error) noexcept {
    return error.kind == transport::ControlErrorKind::ConnectionLost ? ReadFailure::LinkClosed
                                                                     : ReadFailure::Violation;
}

DatagramVerdict judge_datagram(std::span<const std::uint8_t> datagram) noexcept {
    auto decoded = proto::decode_datagram(datagram, /*to_viewer=*/false);
    if (!decoded) return UnacceptableDatagram{decoded.error()};
    if (auto* feedback = std::get_if<proto::Feedback>(&*decoded)) return *feedback;
    if (auto* ping = std::get_if<proto::ClockPing>(&*decoded)) return *ping;
    return UnacceptableDatagram{proto::ProtoError::unexpected_kind(datagram.empty() ? 0 : datagram[0])};
}

FeedbackFigures feedback_figures(const transport::PathStatsSnapshot& previous,
                                 const transport::PathStatsSnapshot& now) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    FeedbackFigures figures;
    figures.bytes_sent =
        now.udp_bytes_sent > previous.udp_bytes_sent ? now.udp_bytes_sent - previous.udp_bytes_sent : 0;
    figures.rtt_us = rtt_micros(now);
    // Strictly more packets means the divisor is at least 1; with none sent since the last
    // snapshot the loss stays 0.
    if (now.packets_sent > previous.packets_sent) {
        const std::uint64_t sent = now.packets_sent - previous.packets_sent;
        const std::uint64_t lost =
            now.packets_lost > previous.packets_lost ? now.packets_lost - previous.packets_lost : 0;
        // Capped first so that the multiplication cannot overflow. With 200 sent and 3 lost,
        // 3,000,000 / 200 gives 15,000 ppm. The clamp below holds the share at 1,000,000 when more
        // losses than sends fall between the snapshots, which also makes the 32-bit cast lossless.
        const std::uint64_t product = lost > kMax / 1'000'000 ? kMax : lost * 1'000'000;
        figures.loss_ppm = static_cast<std::uint32_t>(std::min<std::uint64_t>(1'000'000, product / sent));
    }
    return figures;
}

std::vector<std::uint8_t> anomaly_reasons(const transport::LinkAnomalies& previous,
                                          const transport::LinkAnomalies& now) {
    std::vector<std::uint8_t> reasons;
    for (std::size_t i = 0; i < transport::kLinkAnomalyKinds; ++i) {
        const std::uint32_t grew =
            now.counts[i] > previous.counts[i] ? now.counts[i] - previous.counts[i] : 0;
        // The counter's index is the reason itself, repeated once per step of growth up to the
        // cap: counter 2 going from 1 to 9 grew by 8 and adds five 2s.
        reasons.insert(reasons.end(), std::min(grew, kMaxAnomalyReportsPerCounter),
                       static_cast<std::uint8_t>(i));
    }
    return reasons;
}

}  // namespace qm::node::streamer
