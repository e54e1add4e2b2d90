#pragma once
// The one error type of every wire decoder and encoder.
//
// A ProtoError is a small copyable value: a kind and a payload whose meaning depends on the kind. Texts are
// static strings ("Admit fps"), so building an error never allocates.

#include <cstdint>
#include <expected>
#include <string>

namespace qm::proto {

enum class ErrorKind : std::uint8_t {
    Truncated = 0,                // value: the size of the field that did not fit (0 when unknown)
    TrailingBytes = 1,            // bytes left after a complete body
    LengthOutOfRange = 2,         // value: the offending number; field
    InvalidValue = 3,             // field; value: the offending byte or pattern when has_value
    BadFrameHeader = 4,           // value: the offending byte (the frame header decoder's own kind)
    UnsupportedVersion = 5,       // value: the version byte
    UnsupportedTicketVersion = 6, // value: the version byte
    UnknownKind = 7,              // value: the kind byte
    UnexpectedKind = 8,           // value: the kind byte
    OutOfSequence = 9,            // value: expected; second: received
    RecipientMismatch = 10,
    InvalidUtf8 = 11,             // value: the position of the first bad byte in the text
    UnknownCodec = 12,            // value: the codec byte
    UnknownDatagramTag = 13,      // value: the tag
    DatagramWrongDirection = 14,  // value: the tag
    DatagramElsewhere = 15,       // value: the tag
    BadSignature = 16,
    InvalidPublicKey = 17,
    InvalidBase64 = 18,
    InvalidInviteText = 19,
    RelayUrlRejected = 20,        // field: the URL component
    SocketAddrRejected = 21,      // field: the rule
    TicketExpired = 22,
    TicketExpiryTooFar = 23,
    RandomUnavailable = 24,
};

// The kind byte that stands for success where a kind is stored in a byte; no error carries it.
inline constexpr std::uint8_t kSuccessKindByte = 255;

struct ProtoError {
    ErrorKind kind{ErrorKind::Truncated};
    const char* field{nullptr};  // static text, "<message> <field>", or null
    std::uint64_t value{0};
    std::uint32_t second{0};
    bool has_value{false};

    static constexpr ProtoError truncated(std::uint64_t needed) {
        return {ErrorKind::Truncated, nullptr, needed, 0, true};
    }
    static constexpr ProtoError trailing_bytes() { return {ErrorKind::TrailingBytes}; }
    static constexpr ProtoError length_out_of_range(std::uint64_t value, const char* field) {
        return {ErrorKind::LengthOutOfRange, field, value, 0, true};
    }
    static constexpr ProtoError invalid_value(const char* field) { return {ErrorKind::InvalidValue, field}; }
    static constexpr ProtoError invalid_value(const char* field, std::uint64_t offending) {
        return {ErrorKind::InvalidValue, field, offending, 0, true};
    }
    static constexpr ProtoError bad_frame_header(const char* field, std::uint8_t byte) {
        return {ErrorKind::BadFrameHeader, field, byte, 0, true};
    }
    static constexpr ProtoError unsupported_version(std::uint8_t version) {
        return {ErrorKind::UnsupportedVersion, nullptr, version, 0, true};
    }
    static constexpr ProtoError unsupported_ticket_version(std::uint8_t version) {
        return {ErrorKind::UnsupportedTicketVersion, nullptr, version, 0, true};
    }
    static constexpr ProtoError unknown_kind(std::uint8_t kind) {
        return {ErrorKind::UnknownKind, nullptr, kind, 0, true};
    }
    static constexpr ProtoError unexpected_kind(std::uint8_t kind) {
        return {ErrorKind::UnexpectedKind, nullptr, kind, 0, true};
    }
    static constexpr ProtoError out_of_sequence(std::uint32_t expected, std::uint32_t received) {
        return {ErrorKind::OutOfSequence, nullptr, expected, received, true};
    }
    static constexpr ProtoError recipient_mismatch() { return {ErrorKind::RecipientMismatch}; }
    static constexpr ProtoError invalid_utf8(const char* field, std::uint64_t position) {
        return {ErrorKind::InvalidUtf8, field, position, 0, true};
    }
    static constexpr ProtoError unknown_codec(std::uint8_t codec) {
        return {ErrorKind::UnknownCodec, nullptr, codec, 0, true};
    }
    static constexpr ProtoError unknown_datagram_tag(std::uint8_t tag) {
        return {ErrorKind::UnknownDatagramTag, nullptr, tag, 0, true};
    }
    static constexpr ProtoError datagram_wrong_direction(std::uint8_t tag) {
        return {ErrorKind::DatagramWrongDirection, nullptr, tag, 0, true};
    }
    static constexpr ProtoError datagram_elsewhere(std::uint8_t tag) {
        return {ErrorKind::DatagramElsewhere, nullptr, tag, 0, true};
    }
    static constexpr ProtoError bad_signature() { return {ErrorKind::BadSignature}; }
    static constexpr ProtoError invalid_public_key() { return {ErrorKind::InvalidPublicKey}; }
    static constexpr ProtoError invalid_base64() { return {ErrorKind::InvalidBase64}; }
    static constexpr ProtoError invalid_invite_text() { return {ErrorKind::InvalidInviteText}; }
    static constexpr ProtoError relay_url_rejected(const char* component) {
        return {ErrorKind::RelayUrlRejected, component};
    }
    static constexpr ProtoError socket_addr_rejected(const char* rule) {
        return {ErrorKind::SocketAddrRejected, rule};
    }
    static constexpr ProtoError ticket_expired() { return {ErrorKind::TicketExpired}; }
    static constexpr ProtoError ticket_expiry_too_far() { return {ErrorKind::TicketExpiryTooFar}; }
    static constexpr ProtoError random_unavailable() { return {ErrorKind::RandomUnavailable}; }

    constexpr std::uint8_t kind_byte() const { return static_cast<std::uint8_t>(kind); }
    constexpr std::string_view field_text() const { return field ? std::string_view(field) : std::string_view(); }

    // Callers compare errors by kind; these compare the whole value, for tests and de-duplication.
    friend constexpr bool operator==(const ProtoError& a, const ProtoError& b) {
        return a.kind == b.kind && a.field_text() == b.field_text() && a.value == b.value &&
               a.second == b.second && a.has_value == b.has_value;
    }
};

// The fixed name of a kind, as in "LengthOutOfRange".
const char* kind_name(ErrorKind kind);

// A one-line text for logs and diagnostics, never for users: "LengthOutOfRange(65) peer id hex".
std::string describe(const ProtoError& error);

template <class T>
using ProtoResult = std::expected<T, ProtoError>;

}  // namespace qm::proto
