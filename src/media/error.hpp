#pragma once
// The one error type of the media layers: capture, pacing, conversion, encoding, audio capture, decoding,
// presenting and audio output.
//
// A MediaError is a small plain value: a kind and at most one of a codec, a static text, or a static text
// with a 32-bit code. Every text is a literal fixed at build time (never built at run time, never owned),
// so the value never allocates, copies freely, and may be stored in shared slots and sent between threads.
//
// Failed platform calls are expressed as 32-bit status codes in the shape the media layers share
// (`hresult::` below): the device back ends produce them, and `from_failed_call` turns one into a
// MediaError by one of two device-loss sets.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace qm::media {

// The video codecs of a stream. Shown by name in errors ("H264", "Hevc", "Av1").
enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

// "H264", "Hevc" or "Av1".
std::string_view video_codec_name(VideoCodec codec) noexcept;

// The kinds, in a fixed order: the number is what a stored kind byte holds.
enum class MediaErrorKind : std::uint8_t {
    NotSupported = 0,            // detail text
    InvalidConfig = 1,           // detail text
    InvalidSourceId = 2,
    SourceNotFound = 3,
    SourceClosed = 4,
    NoHardwareEncoder = 5,       // codec
    NoHardwareDecoder = 6,       // codec
    DeviceLost = 7,
    AudioDeviceUnavailable = 8,
    Hresult = 9,                 // operation text and code
    CodecError = 10,             // detail text
    QueueFull = 11,
    AlreadyRunning = 12,
    NotRunning = 13,
    Closed = 14,
    UnknownTile = 15,
    ThreadPanicked = 16,         // thread name
    ThreadTimeout = 17,          // thread name
};

inline constexpr std::uint8_t kMediaErrorKindCount = 18;

// Status codes the media layers produce and test for, with the meanings their names give.
namespace hresult {
inline constexpr std::uint32_t kOk = 0x00000000;
inline constexpr std::uint32_t kFalse = 0x00000001;
inline constexpr std::uint32_t kNotImplemented = 0x80004001;
inline constexpr std::uint32_t kPointer = 0x80004003;  // a call reported success but gave no object
inline constexpr std::uint32_t kFail = 0x80004005;
inline constexpr std::uint32_t kDeviceRemoved = 0x887A0005;
inline constexpr std::uint32_t kDeviceHung = 0x887A0006;
inline constexpr std::uint32_t kDeviceReset = 0x887A0007;
inline constexpr std::uint32_t kTransformNeedMoreInput = 0xC00D6D72;
inline constexpr std::uint32_t kTransformStreamChange = 0xC00D6D61;
inline constexpr std::uint32_t kAudioDeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t kCounterMoreData = 0x800007D2;

// An operating-system error number (errno-like, 16 bits kept) in the status shape: 0x8007xxxx.
// A value of 0 or below is passed through unchanged, as the status form of "no error number".
constexpr std::uint32_t from_os_error(int error) noexcept {
    if (error <= 0) return static_cast<std::uint32_t>(error);
    return 0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu);
}
}  // namespace hresult

// Which status codes count as the device being lost.
enum class DeviceLossSet : std::uint8_t {
    Full,   // removed, hung and reset (the encoder)
    Short,  // removed and reset only; hung stays an Hresult (the capture road)
};

struct MediaError {
    MediaErrorKind kind{MediaErrorKind::Closed};
    const char* text{nullptr};  // detail, operation or thread name: a static literal, or null
    std::uint32_t code{0};      // kind Hresult only
    VideoCodec codec{VideoCodec::H264};  // kinds NoHardwareEncoder and NoHardwareDecoder only

    static constexpr MediaError not_supported(const char* detail) { return {MediaErrorKind::NotSupported, detail}; }
    static constexpr MediaError invalid_config(const char* detail) { return {MediaErrorKind::InvalidConfig, detail}; }
    static constexpr MediaError invalid_source_id() { return {MediaErrorKind::InvalidSourceId}; }
    static constexpr MediaError source_not_found() { return {MediaErrorKind::SourceNotFound}; }
    static constexpr MediaError source_closed() { return {MediaErrorKind::SourceClosed}; }
    static constexpr MediaError no_hardware_encoder(VideoCodec c) {
        return {MediaErrorKind::NoHardwareEncoder, nullptr, 0, c};
    }
    static constexpr MediaError no_hardware_decoder(VideoCodec c) {
        return {MediaErrorKind::NoHardwareDecoder, nullptr, 0, c};
    }
    static constexpr MediaError device_lost() { return {MediaErrorKind::DeviceLost}; }
    static constexpr MediaError audio_device_unavailable() { return {MediaErrorKind::AudioDeviceUnavailable}; }
    static constexpr MediaError hresult(const char* operation, std::uint32_t code) {
        return {MediaErrorKind::Hresult, operation, code};
    }
    static constexpr MediaError codec_error(const char* detail) { return {MediaErrorKind::CodecError, detail}; }
    static constexpr MediaError queue_full() { return {MediaErrorKind::QueueFull}; }
    static constexpr MediaError already_running() { return {MediaErrorKind::AlreadyRunning}; }
    static constexpr MediaError not_running() { return {MediaErrorKind::NotRunning}; }
    static constexpr MediaError closed() { return {MediaErrorKind::Closed}; }
    static constexpr MediaError unknown_tile() { return {MediaErrorKind::UnknownTile}; }
    static constexpr MediaError thread_panicked(const char* thread) { return {MediaErrorKind::ThreadPanicked, thread}; }
    static constexpr MediaError thread_timeout(const char* thread) { return {MediaErrorKind::ThreadTimeout, thread}; }

    // A failed platform call: a device-loss code of `set` gives DeviceLost, any other code Hresult.
    static constexpr MediaError from_failed_call(const char* operation, std::uint32_t code, DeviceLossSet set) {
        const bool lost = code == hresult::kDeviceRemoved || code == hresult::kDeviceReset ||
                          (set == DeviceLossSet::Full && code == hresult::kDeviceHung);
        return lost ? device_lost() : hresult(operation, code);
    }

    constexpr std::uint8_t kind_byte() const { return static_cast<std::uint8_t>(kind); }
    constexpr std::string_view text_view() const { return text ? std::string_view(text) : std::string_view(); }

    // Whole-value comparison (texts by content), for tests and de-duplication.
    friend constexpr bool operator==(const MediaError& a, const MediaError& b) {
        if (a.kind != b.kind || a.text_view() != b.text_view()) return false;
        if (a.kind == MediaErrorKind::Hresult) return a.code == b.code;
        if (a.kind == MediaErrorKind::NoHardwareEncoder || a.kind == MediaErrorKind::NoHardwareDecoder)
            return a.codec == b.codec;
        return true;
    }
};

// The kind byte back to a kind; false for a byte outside the table.
bool media_error_kind_from_byte(std::uint8_t byte, MediaErrorKind& kind) noexcept;

// The fixed name of a kind, as in "SourceClosed".
std::string_view media_error_kind_name(MediaErrorKind kind) noexcept;

// The error's display text, as in "MFStartup failed with HRESULT 0x80004005".
std::string to_string(const MediaError& error);

std::ostream& operator<<(std::ostream& os, const MediaError& error);

}  // namespace qm::media
