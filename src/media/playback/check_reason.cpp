/*
 * Prints a check reason as the name of its kind, followed by whatever detail that kind carries:
 * one value, two values, quoted text or nothing.
 */
#include "media/playback/check_reason.hpp"

namespace qm::media {

namespace {
const char* kind_name(CheckReasonKind kind) {
    switch (kind) {
        case CheckReasonKind::Truncated:
            return "Truncated";
        case CheckReasonKind::ForbiddenBit:
            return "ForbiddenBit";
        case CheckReasonKind::BadValue:
            return "BadValue";
        case CheckReasonKind::Unsupported:
            return "Unsupported";
        case CheckReasonKind::UnsupportedNalType:
            return "UnsupportedNalType";
        case CheckReasonKind::ProfileMismatch:
            return "ProfileMismatch";
        case CheckReasonKind::LevelAboveFormat:
            return "LevelAboveFormat";
        case CheckReasonKind::PictureLargerThanFormat:
            return "PictureLargerThanFormat";
        case CheckReasonKind::UnsupportedFormat:
            return "UnsupportedFormat";
        case CheckReasonKind::ColourNotBt709:
            return "ColourNotBt709";
        case CheckReasonKind::UnknownSps:
            return "UnknownSps";
        case CheckReasonKind::StreamViolation:
            return "StreamViolation";
    }
    // Reached only by a value outside the listed kinds. The switch has no default, so compilers
    // can warn when a new kind lacks a name.
    return "?";
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const CheckReason& reason) {
    os << kind_name(reason.kind);
    switch (reason.kind) {
        case CheckReasonKind::UnsupportedNalType:
            return os << " (" << reason.first << ")";
        case CheckReasonKind::ProfileMismatch:
        case CheckReasonKind::LevelAboveFormat:
        case CheckReasonKind::PictureLargerThanFormat:
            return os << " (" << reason.first << ", " << reason.second << ")";
        // These kinds say everything by their name, so no detail follows.
        case CheckReasonKind::ColourNotBt709:
        case CheckReasonKind::UnknownSps:
            return os;
        // The remaining kinds carry text: BadValue with the text width prints BadValue "width".
        // The quotes appear even around an empty text, and a new kind lands here unless it gets
        // its own case.
        default:
            return os << " \"" << reason.text_view() << "\"";
    }
}

}  // namespace qm::media
