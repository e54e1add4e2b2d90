/*
 * Reads and writes the fixed head of a control record, frames a record behind a length prefix, and
 * checks signatures made over several byte ranges. When sending, the head from write_envelope can
 * be one of the parts given to build_control_record, and parse_envelope reads the same layout
 * back. For signed records, control_signing_parts lists the ranges in signing order and
 * verify_signed_parts joins them before calling libsodium. The functions keep no state between
 * calls, and failures come back as ProtoError values.
 */
#include "proto/envelope.hpp"

#include <sodium.h>

#include "proto/reader.hpp"
#include "proto/sodium_init.hpp"

namespace qm::proto {

ProtoResult<Envelope> parse_envelope(std::span<const std::uint8_t> record) noexcept {
    // Two bytes are enough to judge version and kind, so those faults are reported ahead of a
    // short head: a 5-byte record with version 0 gives UnsupportedVersion, not Truncated.
    if (record.size() < 2) return std::unexpected(ProtoError::truncated(0));
    Envelope envelope;
    envelope.version = record[0];
    envelope.kind = record[1];
    if (envelope.version == 0) return std::unexpected(ProtoError::unsupported_version(0));
    // The kind is checked before the version rules below, so a version 3 record of kind 80 fails
    // as UnknownKind.
    if (!is_streamer_kind(envelope.kind) && !is_viewer_kind(envelope.kind)) {
        return std::unexpected(ProtoError::unknown_kind(envelope.kind));
    }
    if (record.size() < kEnvelopeSize) return std::unexpected(ProtoError::truncated(0));
    // The window holds exactly 12 bytes, 4 for seq and 8 for the stream id, which is why both
    // reads are dereferenced unchecked. The size check above must stay ahead of them.
    ByteReader reader(record.subspan(2, kEnvelopeSize - 2));
    envelope.seq = *reader.read_u32();
    envelope.stream_id.bytes = *reader.read_array<8>();

    const bool opening = envelope.seq == 0;
    bool accepted;
    if (envelope.version == kCurrentVersion) {
        accepted = true;
    } else if (envelope.version == 1) {
        accepted = opening && (envelope.kind == kKindHello || envelope.kind == kKindDenied);
    } else {
        accepted = opening && envelope.kind == kKindHello;
    }
    if (!accepted) return std::unexpected(ProtoError::unsupported_version(envelope.version));
    return envelope;
}

std::array<std::uint8_t, kEnvelopeSize> write_envelope(const Envelope& envelope) noexcept {
    std::array<std::uint8_t, kEnvelopeSize> out;
    out[0] = envelope.version;
    out[1] = envelope.kind;
    // Big-endian: seq 0x01020304 lands in out[2] to out[5] as 01 02 03 04.
    for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(envelope.seq >> (24 - 8 * i));
    std::copy(envelope.stream_id.bytes.begin(), envelope.stream_id.bytes.end(), out.begin() + 6);
    return out;
}

ProtoResult<ZeroizingBytes> build_control_record(std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    // The prefix is 16 bits and does not count itself, so 65,535 bytes of parts is the largest
    // total that fits. A total of 300 is written as 01 2C.
    if (total >= 65536) return std::unexpected(ProtoError::length_out_of_range(total, "control record"));
    ZeroizingBytes record;
    record.reserve(2 + total);
    record.push_back(static_cast<std::uint8_t>(total >> 8));
    record.push_back(static_cast<std::uint8_t>(total));
    for (auto part : parts) record.insert(record.end(), part.begin(), part.end());
    return record;
}

ProtoResult<ZeroizingBytes> build_control_record(std::initializer_list<std::span<const std::uint8_t>> parts) {
    return build_control_record(std::span(parts.begin(), parts.size()));
}

std::array<std::span<const std::uint8_t>, 4> control_signing_parts(const SignatureBinding& binding,
                                                                   std::span<const std::uint8_t> record) {
    // The order is part of what is signed, so signer and verifier must agree on it. The first
    // three parts have fixed sizes (20 + 32 + 16 = 68 bytes), so the record always starts at the
    // same offset in the joined message.
    return {std::span<const std::uint8_t>(kControlSignLabel), std::span<const std::uint8_t>(binding.recipient.bytes),
            std::span<const std::uint8_t>(binding.nonce), record};
}

ProtoResult<void> verify_signed_parts(const VerifyingKey& key,
                                      std::span<const std::span<const std::uint8_t>> parts,
                                      std::span<const std::uint8_t, kSignatureSize> signature) noexcept {
    ensure_sodium();
    // libsodium's verification is the strict one (canonical S, R and key not of small order, R compared as a
    // canonical encoding) but takes one contiguous message, so the parts are joined here. Control records are
    // a few hundred bytes; frame payloads are laid out contiguously by their reader instead.
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    std::vector<std::uint8_t> message;
    // A single part is already contiguous and is verified in place, with no copy or allocation.
    if (parts.size() == 1) {
        return crypto_sign_verify_detached(signature.data(), parts[0].data(), parts[0].size(),
                                           key.bytes().data()) == 0
                   ? ProtoResult<void>{}
                   : std::unexpected(ProtoError::bad_signature());
    }
    // The function is noexcept, so an exception escaping from reserve would end the process;
    // running out of memory is reported as BadSignature instead. Once the room is reserved, the
    // inserts below do not reallocate.
    try {
        message.reserve(total);
    } catch (...) {
        return std::unexpected(ProtoError::bad_signature());
    }
    for (auto part : parts) message.insert(message.end(), part.begin(), part.end());
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes().data()) != 0) {
        return std::unexpected(ProtoError::bad_signature());
    }
    return {};
}

}  // namespace qm::proto
