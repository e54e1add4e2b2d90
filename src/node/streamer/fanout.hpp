#pragma once
// The fan-out: each frame and audio packet of a live stream is prepared once (signed; for viewers on
// datagrams also cut into error-corrected shards) and offered to every running sender without waiting.
//
// Guarantees:
// - One signature and at most one parity encoding per frame, whatever the number of viewers.
// - A frame whose payload is empty or above 2,097,152 bytes, or whose capture time is above 2^53 us, is
//   dropped; its number is still used up, so the viewers see a gap.
// - An audio datagram carries the previous packet as its redundant copy only when that packet's capture
//   number is the current one minus 1.
// - A full or closed sender queue costs that viewer the item; nobody else's.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/audio/audio_types.hpp"
#include "node/streamer/sender.hpp"
#include "rt/channel.hpp"

namespace qm::node::streamer {

inline constexpr std::size_t kMaxFramePayload = 2'097'152;
inline constexpr std::uint64_t kMaxCaptureUs = 1ull << 53;
inline constexpr std::uint16_t kMaxShardLossPerMille = 300;

struct Subscriber {
    rt::Sender<SenderInput> input;
    std::uint64_t viewer{0};
    std::optional<std::uint16_t> datagram_loss;  // per mille; none for a viewer on frame streams
    bool reported{false};                        // the viewer's first report came: it takes frames now
};

// Whether a frame may be signed and sent.
bool frame_acceptable(std::size_t payload_size, std::uint64_t capture_us) noexcept;

// The losses of the viewers on datagrams, each capped at 300 per mille.
std::vector<std::uint16_t> datagram_losses(const std::vector<Subscriber>& subscribers);

// The redundant copy an audio datagram carries: the previous packet's bytes when its capture number is the
// current one's minus 1 (a current number of 0 never has one), else none.
std::span<const std::uint8_t> redundant_audio(const std::optional<media::AudioPacket>& previous,
                                              const media::AudioPacket& packet) noexcept;

// Offers the item to each subscriber in order (frames only to those that reported); a viewer on datagrams
// gets the frame's plan, the others the frame alone.
void offer_frame(std::vector<Subscriber>& subscribers, const FrameItem& item);
void offer_datagram(std::vector<Subscriber>& subscribers, const DatagramItem& item);

}  // namespace qm::node::streamer
