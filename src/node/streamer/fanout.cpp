// The fan-out's pure half, and the streamer's branches for frames and audio packets.
#include "node/streamer/fanout.hpp"

#include <algorithm>

#include "node/streamer/mod.hpp"
#include "proto/datagram.hpp"

namespace qm::node::streamer {

bool frame_acceptable(std::size_t payload_size, std::uint64_t capture_us) noexcept {
    return payload_size >= 1 && payload_size <= kMaxFramePayload && capture_us <= kMaxCaptureUs;
}

// Picks the same viewers to whom offer_frame gives a plan: on datagrams and already reported.
// Losses of 120 and 450 give 120 and 300; an empty result means that no parity is encoded.
std::vector<std::uint16_t> datagram_losses(const std::vector<Subscriber>& subscribers) {
    std::vector<std::uint16_t> losses;
    for (const auto& s : subscribers) {
        if (s.datagram_loss && s.reported)
            losses.push_back(std::min(*s.datagram_loss, kMaxShardLossPerMille));
    }
    return losses;
}

std::span<const std::uint8_t> redundant_audio(const std::optional<media::AudioPacket>& previous,
                                              const media::AudioPacket& packet) noexcept {
    // Testing for 0 first means 0 minus 1 is never formed. Packet 7 after 6 carries a copy, 8
    // after 6 does not. The result borrows from previous, which must outlive it.
    if (!previous || packet.seq == 0 || previous->seq != packet.seq - 1) return {};
    return previous->opus.bytes();
}

void offer_frame(std::vector<Subscriber>& subscribers, const FrameItem& item) {
    for (auto& s : subscribers) {
        if (!s.reported) continue;  // its session still drops frames ahead of its admission
        // Each viewer gets its own copy, so that removing the plan for one leaves it in place for
        // the others.
        FrameItem copy = item;
        if (!s.datagram_loss) copy.fec.reset();
        (void)s.input.try_send(SenderInput{std::move(copy)});
    }
}

void offer_datagram(std::vector<Subscriber>& subscribers, const DatagramItem& item) {
    // There is no check of reported here, so audio also reaches viewers that get no frames yet.
    for (auto& s : subscribers) (void)s.input.try_send(SenderInput{item});
}

void Streamer::fan_out_frame(media::EncodedVideoFrame frame) {
    if (!live_ || live_->start_deadline || !frame_signer_) return;
    // Set before the acceptance check, so even a rejected frame updates the picture size.
    live_->picture = Rung{frame.width, frame.height, live_->pipeline.fps};
    const std::span<const std::uint8_t> payload = frame.payload.bytes();
    if (!frame_acceptable(payload.size(), frame.capture_us)) {
        frame_signer_->skip_frame();
        return;
    }
    // Read before signing, so that the item and the parity plan carry the number this frame is
    // signed under.
    const std::uint32_t seq = frame_signer_->next_frame_seq();
    auto signed_frame = frame_signer_->sign(payload, frame.key_frame, frame.capture_us);
    if (!signed_frame) return;
    FrameItem item;
    item.capture_us = frame.capture_us;
    item.seq = seq;
    item.key_frame = frame.key_frame;
    const auto losses = datagram_losses(subscribers_);
    if (!losses.empty()) {
        auto plan = fec_encoder_.encode(*signed_frame->bytes, seq, losses);
        // Without a plan the frame is still offered, just without parity.
        if (plan) item.fec = std::make_shared<const transport::fec::FecBlockPlan>(std::move(*plan));
    }
    // Moved last, because the encoder above reads the signed bytes.
    item.frame = std::move(*signed_frame);
    offer_frame(subscribers_, item);
}

void Streamer::audio_packet(media::AudioPacket packet) {
    if (!live_ || live_->start_deadline || !live_->audio_running) return;
    // Each packet becomes the next one's predecessor, even if it is itself dropped below.
    const std::optional<media::AudioPacket> previous = std::exchange(live_->previous_audio, packet);
    // The sent number is separate from the capture number in packet.seq. It is used up before the
    // checks, so a dropped packet leaves a gap.
    const std::uint32_t seq = live_->audio_seq++;
    const auto opus = packet.opus.bytes();
    const auto prev = redundant_audio(previous, packet);
    if (opus.empty() || opus.size() > 500 || prev.size() > 500 || packet.pts_us > kMaxCaptureUs) return;
    auto bytes = proto::encode_audio_datagram(seq, packet.pts_us, opus, prev, live_->stream_id, *identity_);
    if (!bytes) return;
    offer_datagram(subscribers_, DatagramItem{std::make_shared<const p2p::Bytes>(std::move(*bytes))});
}

}  // namespace qm::node::streamer
