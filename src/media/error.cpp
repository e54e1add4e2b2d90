/*
 * Turns media errors into text and stored kind bytes back into kinds. The numeric value of a kind
 * drives both the byte check and the name table, while the display text comes from a switch that
 * picks the field belonging to the kind: the text, the codec or the code. Streaming an error joins
 * the two forms, the fixed name first and the readable message after it in parentheses.
 */
#include "media/error.hpp"

#include <array>
#include <cstdio>

namespace qm::media {

std::string_view video_codec_name(VideoCodec codec) noexcept {
    switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
    }
    return "unknown codec";
}

namespace {
// Indexed by the numeric value of the kind, so the order must follow the enum. A name left out
// would shift the later ones and leave an empty view at the end, with no compile error.
constexpr std::array<std::string_view, kMediaErrorKindCount> kKindNames = {
    "NotSupported", "InvalidConfig",  "InvalidSourceId", "SourceNotFound",         "SourceClosed",
    "NoHardwareEncoder", "NoHardwareDecoder", "DeviceLost", "AudioDeviceUnavailable", "Hresult",
    "CodecError",   "QueueFull",      "AlreadyRunning",  "NotRunning",             "Closed",
    "UnknownTile",  "ThreadPanicked", "ThreadTimeout",
};
}  // namespace

bool media_error_kind_from_byte(std::uint8_t byte, MediaErrorKind& kind) noexcept {
    // The bound is tested before the cast, so 17 gives ThreadTimeout while 18 returns false and
    // leaves the caller's kind untouched.
    if (byte >= kMediaErrorKindCount) return false;
    kind = static_cast<MediaErrorKind>(byte);
    return true;
}

std::string_view media_error_kind_name(MediaErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKindNames.size() ? kKindNames[index] : std::string_view("unknown kind");
}

std::string to_string(const MediaError& error) {
    std::string out;
    const std::string_view text = error.text_view();
    // Reserves once for all three pieces. A null text arrives here as an empty view, so a detail
    // message then ends after its prefix.
    auto with = [&](std::string_view head, std::string_view tail = {}) {
        out.reserve(head.size() + text.size() + tail.size());
        out.append(head).append(text).append(tail);
    };
    switch (error.kind) {
    case MediaErrorKind::NotSupported: with("not supported here: "); break;
    case MediaErrorKind::InvalidConfig: with("invalid configuration: "); break;
    case MediaErrorKind::InvalidSourceId: out = "invalid source id"; break;
    case MediaErrorKind::SourceNotFound: out = "capture source not found"; break;
    case MediaErrorKind::SourceClosed: out = "capture source closed"; break;
    case MediaErrorKind::NoHardwareEncoder:
        out = "no hardware encoder for ";
        out += video_codec_name(error.codec);
        break;
    case MediaErrorKind::NoHardwareDecoder:
        out = "no hardware decoder for ";
        out += video_codec_name(error.codec);
        break;
    case MediaErrorKind::DeviceLost: out = "GPU device removed or reset"; break;
    case MediaErrorKind::AudioDeviceUnavailable: out = "audio device unavailable"; break;
    case MediaErrorKind::Hresult: {
        // Ten characters for 0x and eight hex digits, plus the terminating zero.
        char code[11];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(error.code));
        out.append(text).append(" failed with HRESULT ").append(code);
        break;
    }
    case MediaErrorKind::CodecError: with("codec error: "); break;
    case MediaErrorKind::QueueFull: out = "queue full"; break;
    case MediaErrorKind::AlreadyRunning: out = "already running"; break;
    case MediaErrorKind::NotRunning: out = "not running"; break;
    case MediaErrorKind::Closed: out = "closed"; break;
    case MediaErrorKind::UnknownTile: out = "unknown stream tile"; break;
    case MediaErrorKind::ThreadPanicked: with("media thread ", " panicked"); break;
    case MediaErrorKind::ThreadTimeout: with("media thread ", " did not stop in time"); break;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const MediaError& error) {
    return os << media_error_kind_name(error.kind) << " (" << to_string(error) << ")";
}

}  // namespace qm::media
