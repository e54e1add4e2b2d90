#pragma once
// The unreliable datagrams beside the control stream: audio toward the viewer, receiver feedback toward the
// streamer, clock pings and pongs both ways, and block requests toward the streamer. Decoders read in place:
// nothing is copied or allocated per datagram.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "proto/envelope.hpp"
#include "proto/error.hpp"
#include "proto/signer.hpp"
#include "proto/video_shard.hpp"

namespace qm::proto {

enum class DatagramTag : std::uint8_t {
    Audio = 1,         // toward the viewer
    Feedback = 2,      // toward the streamer
    ClockPing = 3,     // both ways
    ClockPong = 4,     // both ways
    VideoShard = 5,    // toward the viewer, read by decode_video_shard
    BlockRequest = 6,  // toward the streamer, read by decode_block_request
};

inline constexpr std::size_t kAudioMinSize = 80;
inline constexpr std::size_t kAudioMaxSize = 1079;
inline constexpr std::size_t kAudioHeaderSize = 15;
inline constexpr std::size_t kMaxOpusPacket = 500;
inline constexpr std::size_t kMaxFeedbackEntries = 32;
inline constexpr std::size_t kClockPingSize = 13;
inline constexpr std::size_t kClockPongSize = 29;
inline constexpr std::size_t kBlockRequestSize = 7;
inline constexpr std::uint32_t kFeedbackMaxIntervalUs = 10'000'000;
inline constexpr std::uint16_t kFeedbackMaxLostFrames = 2400;
inline constexpr std::uint32_t kFeedbackSizeLimit = 2'097'245;  // an entry's size is below this

// Views into the received datagram; valid as long as its buffer is.
struct AudioPacket {
    std::uint32_t seq{0};
    std::uint64_t pts_us{0};
    std::span<const std::uint8_t> opus_cur;
    std::span<const std::uint8_t> opus_prev;  // the previous packet sent again; may be empty
    std::span<const std::uint8_t> datagram;   // the whole datagram, for the signature check

    std::span<const std::uint8_t> signed_bytes() const noexcept {
        return datagram.first(datagram.size() - 64);
    }
    std::span<const std::uint8_t, kSignatureSize> signature() const noexcept {
        return datagram.last<kSignatureSize>();
    }
};

// One frame's arrival report. Field order here is not wire order (frame_id comes first on the wire): the
// times first keep the entry at 32 bytes, and a Feedback holds 32 of them.
struct FeedbackEntry {
    std::uint64_t timestamp_us{0};
    std::uint64_t first_arrival_us{0};  // not after arrival_us
    std::uint64_t arrival_us{0};
    std::uint32_t frame_id{0};
    std::uint32_t size{0};
    friend bool operator==(const FeedbackEntry&, const FeedbackEntry&) = default;
};
static_assert(sizeof(FeedbackEntry) == 32);

struct Feedback {
    std::uint32_t interval_us{0};
    std::uint32_t count{0};
    std::uint16_t lost_frames{0};
    std::uint8_t entry_count{0};
    std::array<FeedbackEntry, kMaxFeedbackEntries> entries;  // the first entry_count are set

    std::span<const FeedbackEntry> used_entries() const noexcept {
        return std::span(entries).first(entry_count);
    }
};

struct ClockPing {
    std::uint32_t ping_id{0};
    std::uint64_t t0_us{0};
    friend bool operator==(const ClockPing&, const ClockPing&) = default;
};

struct ClockPong {
    std::uint32_t ping_id{0};  // echoed from the ping
    std::uint64_t t0_us{0};    // the ping's time, echoed
    std::uint64_t t1_us{0};    // when the ping arrived
    std::uint64_t t2_us{0};    // when the pong left; not before t1_us
    friend bool operator==(const ClockPong&, const ClockPong&) = default;
};

struct BlockRequest {
    std::uint32_t frame_id{0};
    std::uint8_t block{0};  // 0..3
    std::uint8_t count{0};  // 0..217
    friend bool operator==(const BlockRequest&, const BlockRequest&) = default;
};

using Datagram = std::variant<AudioPacket, Feedback, ClockPing, ClockPong>;

// `to_viewer` is true on the viewer's side and false on the streamer's. Tags that never travel this way give
// kind 14; shards (viewer) and block requests (streamer) give kind 15: their own decoders read them.
ProtoResult<Datagram> decode_datagram(std::span<const std::uint8_t> bytes, bool to_viewer) noexcept;

// The per-message decoders: audio and the clock messages read the whole datagram, feedback its body after
// the tag.
ProtoResult<AudioPacket> decode_audio_datagram(std::span<const std::uint8_t> datagram) noexcept;
ProtoResult<Feedback> decode_feedback(std::span<const std::uint8_t> body) noexcept;
ProtoResult<ClockPing> decode_clock_ping(std::span<const std::uint8_t> datagram) noexcept;
ProtoResult<ClockPong> decode_clock_pong(std::span<const std::uint8_t> datagram) noexcept;
// Kind 2 "BlockRequest" for another length, kind 3 "BlockRequest block" / "BlockRequest count" out of
// range: the receive task drops such datagrams.
ProtoResult<BlockRequest> decode_block_request(std::span<const std::uint8_t> datagram) noexcept;

// Encoders check what their decoders check, with the same kinds and texts, before writing.
ProtoResult<std::array<std::uint8_t, kClockPongSize>> encode_clock_pong(const ClockPong& pong) noexcept;
ProtoResult<std::array<std::uint8_t, kClockPingSize>> encode_clock_ping(const ClockPing& ping) noexcept;
ProtoResult<std::array<std::uint8_t, kBlockRequestSize>> encode_block_request(
    const BlockRequest& request) noexcept;
ProtoResult<std::vector<std::uint8_t>> encode_feedback(const Feedback& feedback);

// The streamer's audio datagram, signed last over [audio label, stream_id, every byte before the signature].
ProtoResult<std::vector<std::uint8_t>> encode_audio_datagram(std::uint32_t seq, std::uint64_t pts_us,
                                                             std::span<const std::uint8_t> opus_cur,
                                                             std::span<const std::uint8_t> opus_prev,
                                                             const StreamId8& stream_id,
                                                             const Signer& streamer);

// "quillmere/frame/1" and "quillmere/audio/1", each with its NUL: 18 bytes.
inline constexpr std::array<std::uint8_t, 18> kFrameSignLabel = {'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e',
                                                                 '/', 'f', 'r', 'a', 'm', 'e', '/', '1', 0};
inline constexpr std::array<std::uint8_t, 18> kAudioSignLabel = {'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e',
                                                                 '/', 'a', 'u', 'd', 'i', 'o', '/', '1', 0};
inline constexpr std::size_t kFrameHeaderSize = 92;
inline constexpr std::size_t kFrameHeaderSignedSize = 28;

// The parts a frame or an audio packet is signed over, in order, for Signer::sign_parts and
// verify_signed_parts: a frame is [frame label, header bytes 0..27, payload]; an audio packet is [audio
// label, the stream's 8-byte id, the datagram's bytes before the signature].
inline std::array<std::span<const std::uint8_t>, 3> datagram_signing_parts(
    std::span<const std::uint8_t, 18> label, std::span<const std::uint8_t> header,
    std::span<const std::uint8_t> payload) noexcept {
    return {label, header, payload};
}

inline std::array<std::span<const std::uint8_t>, 3> frame_signing_parts(
    std::span<const std::uint8_t, kFrameHeaderSize> header, std::span<const std::uint8_t> payload) noexcept {
    return datagram_signing_parts(kFrameSignLabel, header.first<kFrameHeaderSignedSize>(), payload);
}

inline std::array<std::span<const std::uint8_t>, 3> audio_signing_parts(const StreamId8& stream_id,
                                                                        const AudioPacket& packet) noexcept {
    return datagram_signing_parts(kAudioSignLabel, stream_id.bytes, packet.signed_bytes());
}

}  // namespace qm::proto
