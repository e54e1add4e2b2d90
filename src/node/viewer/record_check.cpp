/*
 * Turns a streamer's raw control bytes into a session input or the reason for refusing them, and
 * holds two small helpers for the same connection. A record passes from the envelope through the
 * length and signature checks to the decoder and the validators, each step relying on what the
 * earlier ones established. The expected sequence number comes from the caller and is not advanced
 * here; the only state kept is the time of the last ping taken.
 */
#include "node/viewer/record_check.hpp"

namespace qm::node::viewer {

namespace input = session::viewer::input;

std::expected<input::Control, RecordRefusal> check_streamer_record(std::span<const std::uint8_t> record,
                                                                   const RecordContext& context) {
    constexpr std::size_t kRecordLimit = 4096;
    if (record.size() > kRecordLimit) return std::unexpected(RecordRefusal::Envelope);
    auto envelope = proto::parse_envelope(record);
    if (!envelope || !proto::is_streamer_kind(envelope->kind))
        return std::unexpected(RecordRefusal::Envelope);
    if (envelope->seq != context.expected_seq) return std::unexpected(RecordRefusal::Sequence);
    if (!proto::check_control_record_length(envelope->kind, record.size()))
        return std::unexpected(RecordRefusal::Length);
    // This size test must come before the spans below: on a record too short for envelope and
    // signature, the subtraction could wrap or the subspan start past the end. A missing streamer
    // key is refused as a signature failure.
    if (!context.streamer || record.size() < proto::kEnvelopeSize + proto::kSignatureSize)
        return std::unexpected(RecordRefusal::Signature);
    proto::SignatureBinding binding{context.own_key, {}};
    std::copy(context.hello_nonce.begin(), context.hello_nonce.end(), binding.nonce.begin());
    // Only the trailing signature is cut off; the envelope stays in, so the kind, sequence number
    // and stream id are signed too.
    const auto signed_bytes = record.first(record.size() - proto::kSignatureSize);
    const auto parts = proto::control_signing_parts(binding, signed_bytes);
    if (!proto::verify_signed_parts(*context.streamer, parts, record.last<proto::kSignatureSize>()))
        return std::unexpected(RecordRefusal::Signature);
    auto message = proto::decode_control_message(envelope->kind, signed_bytes.subspan(proto::kEnvelopeSize));
    if (!message) return std::unexpected(RecordRefusal::Decode);
    if (!proto::validate_admit(*message)) return std::unexpected(RecordRefusal::Rules);
    if (const auto* admit = message->get<proto::Admit>(); admit && admit->viewer_id != context.own_key)
        return std::unexpected(RecordRefusal::Rules);
    if (!proto::validate_control_message(*message, context.streamer->peer_id(), envelope->stream_id,
                                         context.own_key))
        return std::unexpected(RecordRefusal::Rules);
    return input::Control{std::move(*message), envelope->stream_id};
}

// A refused ping leaves `last_` alone, so refusals do not postpone the next one: after 250,000, a
// ping at 349,999 is refused and one at 350,000 taken. Testing for an earlier time first keeps the
// unsigned subtraction from wrapping.
bool PingSpacing::take(std::uint64_t now_us) noexcept {
    if (last_ && (now_us < *last_ || now_us - *last_ < kPingSpacingUs)) return false;
    last_ = now_us;
    return true;
}

std::optional<std::uint32_t> connection_end_code(const transport::CloseReason& reason) noexcept {
    constexpr std::uint64_t kHighestKnownCode = 12;
    constexpr std::uint32_t kViolation = 6;
    switch (reason.kind) {
        case transport::CloseKind::ClosedLocally:
            return std::nullopt;
        case transport::CloseKind::ClosedByPeer:
            // The comparison is made on 64 bits before narrowing, so a code of 2^32 + 3 becomes 6
            // and not 3.
            return reason.peer_code <= kHighestKnownCode ? static_cast<std::uint32_t>(reason.peer_code)
                                                         : kViolation;
        case transport::CloseKind::TimedOut:
        case transport::CloseKind::Failed:
            break;
    }
    return session::viewer::input::ConnectionClosed::kNoCode;
}

}  // namespace qm::node::viewer
