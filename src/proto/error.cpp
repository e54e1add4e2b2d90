/*
 * Turns error values into text for diagnostics. describe starts from the fixed name that kind_name
 * gives and appends whichever parts of the payload are present, so the result can be as short as
 * the bare name.
 */
#include "proto/error.hpp"

#include <string>

namespace qm::proto {

const char* kind_name(ErrorKind kind) {
    // There is no default case, which lets compilers warn when a new enumerator has no name here.
    // A value outside the enumeration, such as 255 cast from a byte, falls through to "Unknown".
    switch (kind) {
        case ErrorKind::Truncated: return "Truncated";
        case ErrorKind::TrailingBytes: return "TrailingBytes";
        case ErrorKind::LengthOutOfRange: return "LengthOutOfRange";
        case ErrorKind::InvalidValue: return "InvalidValue";
        case ErrorKind::BadFrameHeader: return "BadFrameHeader";
        case ErrorKind::UnsupportedVersion: return "UnsupportedVersion";
        case ErrorKind::UnsupportedTicketVersion: return "UnsupportedTicketVersion";
        case ErrorKind::UnknownKind: return "UnknownKind";
        case ErrorKind::UnexpectedKind: return "UnexpectedKind";
        case ErrorKind::OutOfSequence: return "OutOfSequence";
        case ErrorKind::RecipientMismatch: return "RecipientMismatch";
        case ErrorKind::InvalidUtf8: return "InvalidUtf8";
        case ErrorKind::UnknownCodec: return "UnknownCodec";
        case ErrorKind::UnknownDatagramTag: return "UnknownDatagramTag";
        case ErrorKind::DatagramWrongDirection: return "DatagramWrongDirection";
        case ErrorKind::DatagramElsewhere: return "DatagramElsewhere";
        case ErrorKind::BadSignature: return "BadSignature";
        case ErrorKind::InvalidPublicKey: return "InvalidPublicKey";
        case ErrorKind::InvalidBase64: return "InvalidBase64";
        case ErrorKind::InvalidInviteText: return "InvalidInviteText";
        case ErrorKind::RelayUrlRejected: return "RelayUrlRejected";
        case ErrorKind::SocketAddrRejected: return "SocketAddrRejected";
        case ErrorKind::TicketExpired: return "TicketExpired";
        case ErrorKind::TicketExpiryTooFar: return "TicketExpiryTooFar";
        case ErrorKind::RandomUnavailable: return "RandomUnavailable";
    }
    return "Unknown";
}

std::string describe(const ProtoError& error) {
    std::string text = kind_name(error.kind);
    // The flag decides, not the number, because zero can be a real payload: truncated(0) prints as
    // "Truncated(0)", while bad_signature() prints as just "BadSignature".
    if (error.has_value) {
        text += '(';
        text += std::to_string(error.value);
        // Only this kind uses the second number: expected 5 and received 7 give "OutOfSequence(5,
        // 7)".
        if (error.kind == ErrorKind::OutOfSequence) {
            text += ", ";
            text += std::to_string(error.second);
        }
        text += ')';
    }
    // The field may be null, and appending a null pointer to a std::string is undefined behaviour.
    if (error.field) {
        text += ' ';
        text += error.field;
    }
    return text;
}

}  // namespace qm::proto
