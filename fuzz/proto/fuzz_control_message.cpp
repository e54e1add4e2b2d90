// Signed streamer-to-viewer records as a viewer reads them: the envelope, the length bounds of the kind,
// the body decoder and the checks that bind the message to this connection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/control_message.hpp"
#include "proto/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::proto;
    std::span<const std::uint8_t> record(data, size);
    auto envelope = parse_envelope(record);
    if (!envelope || !is_streamer_kind(envelope->kind)) return 0;
    // The bounds are the viewer's first check; the body decoder is also given records outside them, so that
    // it is exercised on every shape.
    (void)check_control_record_length(envelope->kind, record.size());
    const auto rest = record.subspan(kEnvelopeSize);
    const auto body = rest.size() >= kSignatureSize ? rest.first(rest.size() - kSignatureSize) : rest;
    auto message = decode_control_message(envelope->kind, body);
    if (!message) return 0;
    if (message->kind() != envelope->kind) __builtin_trap();
    PeerId streamer, recipient;
    streamer.bytes.fill(1);
    recipient.bytes.fill(2);
    (void)validate_admit(*message);
    (void)validate_control_message(*message, streamer, envelope->stream_id, recipient);
    if (const auto* assign = message->assign_parent()) {
        if (assign->addrs.size() > kMaxAssignParentAddrs) __builtin_trap();
        if (assign->name && (assign->name->empty() || assign->name->size() > kMaxPeerNameBytes))
            __builtin_trap();
    }
    return 0;
}
