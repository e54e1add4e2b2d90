#pragma once
// Why the H.264 bitstream checker refused an access unit: a kind and its detail (a fixed text, one or two
// numbers, or nothing). The kinds' numbers are fixed; the texts are static literals, so a reason never
// allocates and compares by content.

#include <cstdint>
#include <ostream>
#include <string_view>

namespace qm::media {

enum class CheckReasonKind : std::uint8_t {
    Truncated = 0,                 // text
    ForbiddenBit = 1,              // text
    BadValue = 2,                  // text: the syntax element
    Unsupported = 3,               // text
    UnsupportedNalType = 10,       // first: the nal_unit_type
    ProfileMismatch = 11,          // first: format profile, second: SPS profile
    LevelAboveFormat = 12,         // first: format level, second: SPS level
    PictureLargerThanFormat = 13,  // first: cropped width, second: cropped height
    UnsupportedFormat = 14,        // text
    ColourNotBt709 = 15,
    UnknownSps = 16,
    StreamViolation = 18,  // text
};

struct CheckReason {
    CheckReasonKind kind{CheckReasonKind::Truncated};
    const char* text{nullptr};
    std::uint32_t first{0};
    std::uint32_t second{0};

    static constexpr CheckReason truncated(const char* t) { return {CheckReasonKind::Truncated, t}; }
    static constexpr CheckReason forbidden_bit(const char* t) { return {CheckReasonKind::ForbiddenBit, t}; }
    static constexpr CheckReason bad_value(const char* t) { return {CheckReasonKind::BadValue, t}; }
    static constexpr CheckReason unsupported(const char* t) { return {CheckReasonKind::Unsupported, t}; }
    static constexpr CheckReason unsupported_nal_type(std::uint32_t type) {
        return {CheckReasonKind::UnsupportedNalType, nullptr, type};
    }
    static constexpr CheckReason profile_mismatch(std::uint32_t format, std::uint32_t sps) {
        return {CheckReasonKind::ProfileMismatch, nullptr, format, sps};
    }
    static constexpr CheckReason level_above_format(std::uint32_t format, std::uint32_t sps) {
        return {CheckReasonKind::LevelAboveFormat, nullptr, format, sps};
    }
    static constexpr CheckReason picture_larger_than_format(std::uint32_t width, std::uint32_t height) {
        return {CheckReasonKind::PictureLargerThanFormat, nullptr, width, height};
    }
    static constexpr CheckReason unsupported_format(const char* t) {
        return {CheckReasonKind::UnsupportedFormat, t};
    }
    static constexpr CheckReason colour_not_bt709() { return {CheckReasonKind::ColourNotBt709}; }
    static constexpr CheckReason unknown_sps() { return {CheckReasonKind::UnknownSps}; }
    static constexpr CheckReason stream_violation(const char* t) {
        return {CheckReasonKind::StreamViolation, t};
    }

    constexpr std::string_view text_view() const {
        return text ? std::string_view(text) : std::string_view();
    }
    friend constexpr bool operator==(const CheckReason& a, const CheckReason& b) {
        return a.kind == b.kind && a.text_view() == b.text_view() && a.first == b.first &&
               a.second == b.second;
    }
};

// "BadValue \"slice_type\"", "ProfileMismatch (100, 244)", "ColourNotBt709".
std::ostream& operator<<(std::ostream& os, const CheckReason& reason);

}  // namespace qm::media
