/*
 * Turns received datagram bytes into typed messages and typed messages back into bytes, with
 * failures returned as ProtoError values. On receipt, decode_datagram uses the tag byte and the
 * direction to choose a decoder, then passes that decoder's error on unchanged. Lengths are
 * checked before fields are read, which is what allows many reads to be dereferenced without a
 * test. Feedback entries and pong times go through one helper in both directions, so encoder and
 * decoder refuse the same values. No state is kept between calls. An AudioPacket is returned with
 * its signature still unverified, so the caller has to check that before relying on the contents.
 */
#include "proto/datagram.hpp"

#include <bit>
#include <cstring>

#include "proto/reader.hpp"
#include "proto/writer.hpp"

namespace qm::proto {

namespace {

ProtoError too_long_or_short(std::size_t length, const char* field) noexcept {
    return ProtoError::length_out_of_range(length, field);
}

// Reads a big-endian integer. The memcpy is needed because wire fields can start at any address,
// and a cast pointer would need alignment. The swap is compiled in only on little-endian hosts:
// bytes 0, 0, 1, 0 give 256 on either kind.
template <class T>
T load_be(const std::uint8_t* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
}

// Used by read_feedback and encode_feedback alike, so a change here alters what is accepted and
// what can be sent together.
ProtoResult<void> check_feedback_entry(const FeedbackEntry& entry) noexcept {
    if (entry.timestamp_us > kMaxWireTimeUs || entry.first_arrival_us > kMaxWireTimeUs ||
        entry.arrival_us > kMaxWireTimeUs) {
        return std::unexpected(ProtoError::invalid_value("feedback timestamp"));
    }
    // Equal times pass, so a frame whose first and last arrival coincide is valid.
    if (entry.arrival_us < entry.first_arrival_us) {
        return std::unexpected(ProtoError::invalid_value("feedback first_arrival_us after arrival_us"));
    }
    // The limit itself is refused; the largest size that passes is 2,097,244.
    if (entry.size >= kFeedbackSizeLimit) return std::unexpected(ProtoError::invalid_value("feedback size"));
    return {};
}

}  // namespace

ProtoResult<AudioPacket> decode_audio_datagram(std::span<const std::uint8_t> datagram) noexcept {
    // This has to come first: the tag access, the unchecked reads and the subtraction for room
    // below all rely on the minimum length.
    if (datagram.size() < kAudioMinSize || datagram.size() > kAudioMaxSize) {
        return std::unexpected(too_long_or_short(datagram.size(), "audio datagram"));
    }
    // Checked here as well as in decode_datagram, because this decoder can be called directly.
    if (datagram[0] != static_cast<std::uint8_t>(DatagramTag::Audio)) {
        return std::unexpected(ProtoError::invalid_value("audio tag", datagram[0]));
    }
    // The 80-byte minimum covers the 15 fixed bytes and the signature.
    ByteReader reader(datagram.subspan(1));
    AudioPacket packet;
    packet.seq = *reader.read_u32();
    // Unlike the plain integer reads around it, this one can fail on the value even when enough
    // bytes are present, so its result is tested.
    auto pts = reader.read_time_us("audio pts_us");
    if (!pts) return std::unexpected(pts.error());
    packet.pts_us = *pts;
    const std::uint16_t cur_len = *reader.read_u16();
    // The bytes shared by the two Opus packets. A 200-byte datagram leaves 200 - 15 - 64 = 121;
    // with cur_len 100, the previous packet gets the other 21.
    const std::size_t room = datagram.size() - kAudioHeaderSize - kSignatureSize;
    // The comparison with room must precede the subtraction below, which would otherwise wrap
    // around to a huge unsigned length.
    if (cur_len < 1 || cur_len > kMaxOpusPacket || cur_len > room) {
        return std::unexpected(too_long_or_short(cur_len, "audio opus_cur"));
    }
    // The previous packet has no length field on the wire; it is whatever remains before the
    // signature. Zero is accepted and means that no previous packet was sent.
    const std::size_t prev_len = room - cur_len;
    if (prev_len > kMaxOpusPacket) return std::unexpected(too_long_or_short(prev_len, "audio opus_prev"));
    packet.opus_cur = datagram.subspan(kAudioHeaderSize, cur_len);
    packet.opus_prev = datagram.subspan(kAudioHeaderSize + cur_len, prev_len);
    packet.datagram = datagram;
    return packet;
}

namespace {

// Fills `feedback` in place: a Feedback is a kilobyte, and the receive path should not copy it around.
ProtoResult<void> read_feedback(std::span<const std::uint8_t> body, Feedback& feedback) noexcept {
    ByteReader reader(body);
    auto interval = reader.read_u32();
    if (!interval) return std::unexpected(interval.error());
    // Zero is refused, so code that receives a decoded Feedback can divide by the interval.
    if (*interval < 1 || *interval > kFeedbackMaxIntervalUs) {
        return std::unexpected(ProtoError::invalid_value("feedback interval_us"));
    }
    feedback.interval_us = *interval;
    auto count = reader.read_u32();
    if (!count) return std::unexpected(count.error());
    feedback.count = *count;
    auto lost = reader.read_u16();
    if (!lost) return std::unexpected(lost.error());
    if (*lost > kFeedbackMaxLostFrames)
        return std::unexpected(ProtoError::invalid_value("feedback lost_frames"));
    feedback.lost_frames = *lost;
    auto entries = reader.read_u16();
    if (!entries) return std::unexpected(entries.error());
    // Tested before the body length, so an excessive count is reported as such, and the loop below
    // cannot run past the fixed array.
    if (*entries > kMaxFeedbackEntries) {
        return std::unexpected(ProtoError::length_out_of_range(*entries, "feedback entries"));
    }
    // The 12 fixed bytes are two 32-bit and two 16-bit fields. Three entries need exactly 12 + 96
    // = 108 bytes; a shorter body and one with trailing bytes are both refused.
    if (body.size() != 12 + 32 * std::size_t{*entries}) {
        return std::unexpected(ProtoError::length_out_of_range(body.size(), "feedback body"));
    }
    feedback.entry_count = static_cast<std::uint8_t>(*entries);
    // The exact body length was checked, so the entries are read straight from the bytes.
    const std::uint8_t* at = reader.rest().data();
    // Wire offsets within an entry are 0, 4, 12, 20 and 28. A bad entry stops the loop with
    // earlier ones already stored, so callers must discard the Feedback on error, as both do here.
    for (std::size_t i = 0; i < *entries; ++i, at += 32) {
        FeedbackEntry& entry = feedback.entries[i];
        entry.frame_id = load_be<std::uint32_t>(at);
        entry.timestamp_us = load_be<std::uint64_t>(at + 4);
        entry.first_arrival_us = load_be<std::uint64_t>(at + 12);
        entry.arrival_us = load_be<std::uint64_t>(at + 20);
        entry.size = load_be<std::uint32_t>(at + 28);
        if (auto ok = check_feedback_entry(entry); !ok) return std::unexpected(ok.error());
    }
    return {};
}

}  // namespace

ProtoResult<Feedback> decode_feedback(std::span<const std::uint8_t> body) noexcept {
    ProtoResult<Feedback> feedback(std::in_place);
    if (auto read = read_feedback(body, *feedback); !read) return std::unexpected(read.error());
    return feedback;
}

// The first byte is skipped without being compared, so the caller must already have selected this
// decoder by tag, as decode_datagram does.
ProtoResult<ClockPing> decode_clock_ping(std::span<const std::uint8_t> datagram) noexcept {
    if (datagram.size() != kClockPingSize)
        return std::unexpected(too_long_or_short(datagram.size(), "ClockPing"));
    ByteReader reader(datagram.subspan(1));
    ClockPing ping;
    ping.ping_id = *reader.read_u32();
    auto t0 = reader.read_time_us("clock timestamp");
    if (!t0) return std::unexpected(t0.error());
    ping.t0_us = *t0;
    return ping;
}

namespace {

// Orders only t1_us and t2_us, which are both taken by the side that answers. t0_us comes from the
// side that sent the ping, so it is only checked for range.
ProtoResult<void> check_pong_times(const ClockPong& pong) noexcept {
    for (std::uint64_t t : {pong.t0_us, pong.t1_us, pong.t2_us}) {
        if (t > kMaxWireTimeUs) return std::unexpected(ProtoError::invalid_value("clock timestamp"));
    }
    if (pong.t2_us < pong.t1_us)
        return std::unexpected(ProtoError::invalid_value("ClockPong t2_us before t1_us"));
    return {};
}

}  // namespace

ProtoResult<ClockPong> decode_clock_pong(std::span<const std::uint8_t> datagram) noexcept {
    if (datagram.size() != kClockPongSize)
        return std::unexpected(too_long_or_short(datagram.size(), "ClockPong"));
    ByteReader reader(datagram.subspan(1));
    ClockPong pong;
    // The exact length of 29 is the tag, a 4-byte id and three 8-byte times, so none of these
    // reads can run short. The time values are checked together afterwards.
    pong.ping_id = *reader.read_u32();
    pong.t0_us = *reader.read_u64();
    pong.t1_us = *reader.read_u64();
    pong.t2_us = *reader.read_u64();
    if (auto checked = check_pong_times(pong); !checked) return std::unexpected(checked.error());
    return pong;
}

ProtoResult<BlockRequest> decode_block_request(std::span<const std::uint8_t> datagram) noexcept {
    if (datagram.size() != kBlockRequestSize) {
        return std::unexpected(too_long_or_short(datagram.size(), "BlockRequest"));
    }
    if (datagram[0] != static_cast<std::uint8_t>(DatagramTag::BlockRequest)) {
        return std::unexpected(ProtoError::unknown_datagram_tag(datagram[0]));
    }
    ByteReader reader(datagram.subspan(1));
    BlockRequest request;
    request.frame_id = *reader.read_u32();
    request.block = *reader.read_u8();
    request.count = *reader.read_u8();
    // Both limits are exclusive: block 3 passes and 4 does not, count 217 passes and 218 does not.
    if (request.block >= kMaxFrameBlocks) {
        return std::unexpected(ProtoError::invalid_value("BlockRequest block", request.block));
    }
    if (request.count >= kMaxBlockDataShards) {
        return std::unexpected(ProtoError::invalid_value("BlockRequest count", request.count));
    }
    return request;
}

ProtoResult<Datagram> decode_datagram(std::span<const std::uint8_t> bytes, bool to_viewer) noexcept {
    if (bytes.size() > kMaxDatagramSize) return std::unexpected(too_long_or_short(bytes.size(), "datagram"));
    if (bytes.empty()) return std::unexpected(ProtoError::truncated(1));
    const std::uint8_t tag = bytes[0];
    // After this test the tag is 1 to 6, so the cast below yields a declared enumerator.
    if (tag == 0 || tag > static_cast<std::uint8_t>(DatagramTag::BlockRequest)) {
        return std::unexpected(ProtoError::unknown_datagram_tag(tag));
    }
    switch (static_cast<DatagramTag>(tag)) {
        case DatagramTag::Audio:
            if (!to_viewer) return std::unexpected(ProtoError::datagram_wrong_direction(tag));
            if (auto audio = decode_audio_datagram(bytes))
                return Datagram(std::in_place_type<AudioPacket>, *audio);
            else
                return std::unexpected(audio.error());
        case DatagramTag::Feedback:
            if (to_viewer) return std::unexpected(ProtoError::datagram_wrong_direction(tag));
            {
                // The Feedback is built inside the result and filled there, which avoids moving a
                // kilobyte through a temporary.
                ProtoResult<Datagram> result(std::in_place, std::in_place_type<Feedback>);
                auto read = read_feedback(bytes.subspan(1), std::get<Feedback>(*result));
                if (!read) return std::unexpected(read.error());
                return result;
            }
        case DatagramTag::ClockPing:
            if (auto ping = decode_clock_ping(bytes))
                return Datagram(std::in_place_type<ClockPing>, *ping);
            else
                return std::unexpected(ping.error());
        case DatagramTag::ClockPong:
            if (auto pong = decode_clock_pong(bytes))
                return Datagram(std::in_place_type<ClockPong>, *pong);
            else
                return std::unexpected(pong.error());
        // Shards and block requests are never decoded here. The error tells the caller whether the
        // tag is valid in this direction but belongs to another decoder, or is travelling the
        // wrong way.
        case DatagramTag::VideoShard:
            return std::unexpected(to_viewer ? ProtoError::datagram_elsewhere(tag)
                                             : ProtoError::datagram_wrong_direction(tag));
        case DatagramTag::BlockRequest:
            return std::unexpected(to_viewer ? ProtoError::datagram_wrong_direction(tag)
                                             : ProtoError::datagram_elsewhere(tag));
    }
    return std::unexpected(ProtoError::unknown_datagram_tag(tag));
}

ProtoResult<std::array<std::uint8_t, kClockPongSize>> encode_clock_pong(const ClockPong& pong) noexcept {
    if (auto checked = check_pong_times(pong); !checked) return std::unexpected(checked.error());
    std::array<std::uint8_t, kClockPongSize> out;
    std::size_t at = 0;
    // Writes the low `width` bytes of the value, highest first: 258 with width 4 becomes 0, 0, 1,
    // 2. The widths below must add up to 29, since the array starts uninitialised and the index is
    // not checked.
    const auto put = [&](std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out[at++] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(static_cast<std::uint8_t>(DatagramTag::ClockPong), 1);
    put(pong.ping_id, 4);
    put(pong.t0_us, 8);
    put(pong.t1_us, 8);
    put(pong.t2_us, 8);
    return out;
}

ProtoResult<std::array<std::uint8_t, kClockPingSize>> encode_clock_ping(const ClockPing& ping) noexcept {
    if (ping.t0_us > kMaxWireTimeUs) return std::unexpected(ProtoError::invalid_value("clock timestamp"));
    std::array<std::uint8_t, kClockPingSize> out;
    out[0] = static_cast<std::uint8_t>(DatagramTag::ClockPing);
    // The shifts run 24, 16, 8, 0 here and 56 down to 0 on the next line, filling bytes 1 to 4 and
    // 5 to 12.
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(ping.ping_id >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(ping.t0_us >> (56 - 8 * i));
    return out;
}

ProtoResult<std::array<std::uint8_t, kBlockRequestSize>> encode_block_request(
    const BlockRequest& request) noexcept {
    // Both fields are checked before anything is written, with the same limits as
    // decode_block_request.
    if (request.block >= kMaxFrameBlocks) {
        return std::unexpected(ProtoError::invalid_value("BlockRequest block", request.block));
    }
    if (request.count >= kMaxBlockDataShards) {
        return std::unexpected(ProtoError::invalid_value("BlockRequest count", request.count));
    }
    std::array<std::uint8_t, kBlockRequestSize> out;
    out[0] = static_cast<std::uint8_t>(DatagramTag::BlockRequest);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(request.frame_id >> (24 - 8 * i));
    out[5] = request.block;
    out[6] = request.count;
    return out;
}

ProtoResult<std::vector<std::uint8_t>> encode_feedback(const Feedback& feedback) {
    if (feedback.interval_us < 1 || feedback.interval_us > kFeedbackMaxIntervalUs) {
        return std::unexpected(ProtoError::invalid_value("feedback interval_us"));
    }
    if (feedback.lost_frames > kFeedbackMaxLostFrames) {
        return std::unexpected(ProtoError::invalid_value("feedback lost_frames"));
    }
    // Must stay ahead of the loop: used_entries takes the first entry_count elements, which is
    // undefined beyond the array's 32.
    if (feedback.entry_count > kMaxFeedbackEntries) {
        return std::unexpected(ProtoError::length_out_of_range(feedback.entry_count, "feedback entries"));
    }
    for (const FeedbackEntry& entry : feedback.used_entries()) {
        if (auto ok = check_feedback_entry(entry); !ok) return std::unexpected(ok.error());
    }
    std::vector<std::uint8_t> out;
    // The largest encoded feedback: 1 + 12 + 32 * 32 = 1,037 bytes.
    ByteWriter writer(out, 1 + 12 + 32 * kMaxFeedbackEntries);
    writer.put_u8(static_cast<std::uint8_t>(DatagramTag::Feedback));
    writer.put_u32(feedback.interval_us);
    writer.put_u32(feedback.count);
    writer.put_u16(feedback.lost_frames);
    writer.put_u16(feedback.entry_count);
    for (const FeedbackEntry& entry : feedback.used_entries()) {
        // This is wire order, which differs from the struct's, and it must match the offsets in
        // read_feedback.
        writer.put_u32(entry.frame_id);
        writer.put_u64(entry.timestamp_us);
        writer.put_u64(entry.first_arrival_us);
        writer.put_u64(entry.arrival_us);
        writer.put_u32(entry.size);
    }
    return out;
}

ProtoResult<std::vector<std::uint8_t>> encode_audio_datagram(std::uint32_t seq, std::uint64_t pts_us,
                                                             std::span<const std::uint8_t> opus_cur,
                                                             std::span<const std::uint8_t> opus_prev,
                                                             const StreamId8& stream_id,
                                                             const Signer& streamer) {
    if (pts_us > kMaxWireTimeUs) return std::unexpected(ProtoError::invalid_value("audio pts_us"));
    // The current packet may not be empty, while the previous one may; the decoder applies the
    // same rule.
    if (opus_cur.empty() || opus_cur.size() > kMaxOpusPacket) {
        return std::unexpected(too_long_or_short(opus_cur.size(), "audio opus_cur"));
    }
    if (opus_prev.size() > kMaxOpusPacket) {
        return std::unexpected(too_long_or_short(opus_prev.size(), "audio opus_prev"));
    }
    std::vector<std::uint8_t> out;
    ByteWriter writer(out, kAudioMaxSize);
    writer.put_u8(static_cast<std::uint8_t>(DatagramTag::Audio));
    writer.put_u32(seq);
    writer.put_u64(pts_us);
    // Only the current packet's length is sent. The decoder derives the other from the total, so
    // nothing may be added between the packets and the signature.
    writer.put_u16(static_cast<std::uint16_t>(opus_cur.size()));
    writer.put_bytes(opus_cur);
    writer.put_bytes(opus_prev);
    // Signs everything written so far, so it must run after the last payload byte and before the
    // signature is appended. The stream id is signed but not sent; a verifier has to supply the
    // same id, and a packet from another stream fails.
    const Signature signature =
        streamer.sign_parts(datagram_signing_parts(kAudioSignLabel, stream_id.bytes, out));
    writer.put_bytes(signature);
    return out;
}

}  // namespace qm::proto
