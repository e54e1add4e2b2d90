#pragma once
// The 14-byte head of every control message, the control record builder, and the signatures that bind a
// streamer-to-viewer record to one viewer's connection.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "proto/error.hpp"
#include "proto/ids.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

inline constexpr std::size_t kEnvelopeSize = 14;
inline constexpr std::uint8_t kCurrentVersion = 2;
inline constexpr std::uint8_t kKindHello = 65;    // 'A'
inline constexpr std::uint8_t kKindDenied = 3;

// The 8 bytes that name one live stream: the envelope's stream field, the parent token's stream id and the
// frame header's stream tag. Raw bytes, no byte order.
struct StreamId8 {
    std::array<std::uint8_t, 8> bytes{};
    friend auto operator<=>(const StreamId8&, const StreamId8&) = default;
};

struct Envelope {
    std::uint8_t version{kCurrentVersion};
    std::uint8_t kind{0};
    std::uint32_t seq{0};
    StreamId8 stream_id{};
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

constexpr bool is_streamer_kind(std::uint8_t kind) { return kind >= 1 && kind <= 9; }
constexpr bool is_viewer_kind(std::uint8_t kind) { return kind >= 65 && kind <= 70; }

// Reads the first 14 bytes of a record (later bytes are the caller's) with the version rules: version 2
// always; version 1 only for a Hello or Denied at seq 0; a newer version only for a Hello at seq 0.
ProtoResult<Envelope> parse_envelope(std::span<const std::uint8_t> record) noexcept;

std::array<std::uint8_t, kEnvelopeSize> write_envelope(const Envelope& envelope) noexcept;

// A u16 big-endian total length, then the parts in order. Fails (kind 2, "control record") at 65,536 bytes
// or more: a clamped length would desynchronise the control stream.
ProtoResult<ZeroizingBytes> build_control_record(
    std::span<const std::span<const std::uint8_t>> parts);
ProtoResult<ZeroizingBytes> build_control_record(std::initializer_list<std::span<const std::uint8_t>> parts);

// The per-connection context of a streamer-to-viewer signature: the viewer's key and its hello nonce.
struct SignatureBinding {
    PeerId recipient{};
    std::array<std::uint8_t, 16> nonce{};
};

// "umwobixib/rssxbqy/5" with its NUL: 20 bytes.
inline constexpr std::array<std::uint8_t, 20> kControlSignLabel = {
    'u', 'm', 'w', 'o', 'b', 'i', 'x', 'i', 'b', '/', 'r', 's', 's', 'x', 'b', 'q', 'y', '/', '5', 0};

// The four parts a signed control record is signed over: label, recipient, nonce, then the record's
// envelope and body (everything before the signature). The parts are views into `binding` and `record`.
std::array<std::span<const std::uint8_t>, 4> control_signing_parts(const SignatureBinding& binding,
                                                                   std::span<const std::uint8_t> record);

// Strict Ed25519 verification over the concatenation of `parts`: R must be a curve point, neither R nor the
// key of small order, S canonical. Any failure is kind 16.
ProtoResult<void> verify_signed_parts(const VerifyingKey& key,
                                      std::span<const std::span<const std::uint8_t>> parts,
                                      std::span<const std::uint8_t, kSignatureSize> signature) noexcept;

}  // namespace qm::proto
