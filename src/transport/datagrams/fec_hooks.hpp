#pragma once
// Where the datagram receive task hands what belongs to error correction: shards on the receiving side,
// repair requests on the serving side, and the periodic check of incomplete frames.
//
// The error-correction code implements this and sets it once on the link (`MediaLink::set_fec_hooks`).
// Until it is set, shards and repair requests are dropped without blame (`ignored_datagrams`) and no frame
// check runs. The receive task calls it on the link's runtime, never while it holds a lock of its own;
// strikes that a hook answers are recorded after the call returns, so the strike window's lock is never
// taken inside the hook's locks.

#include <cstdint>
#include <optional>

#include "p2p/bytes.hpp"
#include "proto/video_shard.hpp"
#include "rt/clock.hpp"

namespace qm::transport {

class MediaLink;
class FecFrameRebuilder;  // frames/frame_intake.hpp

class FecDatagramHooks {
  public:
    virtual ~FecDatagramHooks() = default;

    // A dialled link's video shard that passed the shard gate while the stream was on and whose header
    // decoded. `shard.payload` points into `datagram`, which the hook may keep. Answers the strikes to record.
    virtual std::uint32_t take_shard(MediaLink& link, const proto::VideoShard& shard, p2p::Bytes&& datagram,
                                     rt::Instant now) = 0;
    // An accepted link's repair request (tag 6) that passed the datagram gate.
    virtual void take_repair_request(MediaLink& link, p2p::Bytes&& datagram, rt::Instant now) = 0;
    // Whether any frame record is open, so that the frame check must run.
    virtual bool has_open_frames(MediaLink& link) = 0;

    struct CheckOutcome {
        std::optional<rt::Instant> next_check;  // none: no check due until a record opens again
        std::uint32_t strikes{0};
    };
    // Sends due repair requests and gives up stale frames.
    virtual CheckOutcome check_frames(MediaLink& link, rt::Instant now) = 0;

    // What rebuilds the link's complete frame records in `receive_frame` when its caller names none.
    virtual FecFrameRebuilder* frame_rebuilder() noexcept { return nullptr; }
};

}  // namespace qm::transport
