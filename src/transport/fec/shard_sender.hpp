#pragma once
// The serving side's send of one frame to one viewer: as error-corrected shards in datagrams when the
// viewer's link may take them and the frame has a plan, else on a frame stream.
//
// `send_video_frame` (link, frame, plan, deadline), once per frame and viewer:
// - repeats the link's usability test with the send parameters stored last (FEC wanted, an accepted link,
//   the stream on, datagrams of at least 1,100 bytes); usable and a plan cut from this frame (its number
//   and its length): `send_frame_shards` with the stored loss; usable without such a plan: the link's
//   `plan_mismatches` rises by one and the frame goes as below; otherwise `send_frame_on_stream`
//   (drivers/frame_sender.hpp).
//
// `send_frame_shards` (link, plan, loss, deadline):
// - records the frame in the link's sent-frame history (so that repair requests can be answered), and adds
//   the frame's block count to `blocks_completed` (on a serving link: blocks sent) and its length to
//   `frame_bytes`; a frame already past its deadline is recorded too, and none of its shards goes out;
// - sends every datagram the viewer's cursor yields (every data shard, then as many parity shards as the
//   loss needs) with the link's `send_datagram`, adding each burst's bytes to `shard_bytes` and to the
//   repair budget's base;
// - paces itself in bursts (shard_pacing.hpp): a burst adds at most the budget (10 ms at the link's
//   `pacing_rate`, 40,960 to 131,072 bytes) less what the QUIC datagram send buffer already holds, and
//   never more than the buffer has free, so that it never pushes an older datagram out; then it pauses for
//   the time the rate needs to drain what the buffer holds beyond a third of the budget (at most 40 ms),
//   1 ms after a burst that sent nothing, or only yields when the buffer is nearly empty; no pause outlasts
//   the deadline;
// - at the deadline drops what it has not sent yet and adds that number to `shards_late`: `Late` while
//   some block still lacked data shards (nothing sent included), so the viewer cannot rebuild the frame;
//   `ParityDropped` when only parity was left, which the viewer does not need without loss. A lost
//   connection or a datagram the QUIC layer refuses ends the frame (`Failed`).
// The datagrams are slices of the plan's one buffer; the QUIC layer takes whole vectors, so each one is
// copied once into the send queue.

#include <cstdint>
#include <memory>

#include "p2p/quic.hpp"
#include "rt/clock.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/fec/send.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

enum class ShardSendOutcome : std::uint8_t { Sent, Late, Failed, ParityDropped };

p2p::Task<ShardSendOutcome> send_frame_shards(std::shared_ptr<MediaLink> link,
                                              std::shared_ptr<const fec::FecBlockPlan> plan,
                                              std::uint16_t loss_per_mille, rt::Instant deadline);

struct VideoSendOutcome {
    bool as_shards{false};
    FrameSendOutcome stream{FrameSendOutcome::Sent};  // when sent on a frame stream
    ShardSendOutcome shards{ShardSendOutcome::Sent};  // when sent as shards
};

p2p::Task<VideoSendOutcome> send_video_frame(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                             std::shared_ptr<const fec::FecBlockPlan> plan, rt::Instant deadline);

}  // namespace qm::transport
