#pragma once
// The viewer's check of every received frame before it goes to the player: the frame must belong to the
// stream being watched (the 8-byte tag of the streamer's admission) and carry the streamer's signature over
// its label, fixed header bytes and payload. A frame that fails is dropped by the caller.

#include <cstdint>

#include "proto/envelope.hpp"
#include "proto/ids.hpp"
#include "transport/frames/received_frame.hpp"

namespace qm::transport {

enum class FrameCheck : std::uint8_t { Accepted = 0, OtherStream = 1, BadSignature = 2 };

class StreamFrameChecker {
  public:
    StreamFrameChecker(const proto::VerifyingKey& streamer, const proto::StreamId8& stream_tag)
        : streamer_(streamer), tag_(stream_tag) {}
    FrameCheck check(const ReceivedFrame& frame) const noexcept;

  private:
    proto::VerifyingKey streamer_;
    proto::StreamId8 tag_;
};

}  // namespace qm::transport
