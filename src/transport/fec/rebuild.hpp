#pragma once
// Rebuilding a completed frame record: every block that completed with data shards missing is solved from
// its parity shards, straight into the frame buffer.
//
// Errors (any of them fails the whole frame; the record is the caller's to drop):
// - OutsideBuffer: a block's data shards reach past the frame buffer.
// - BadBlock: a block's k, m or shard length is outside the code's shapes, or a stored parity index lies
//   below k or at or beyond k + m.
// - NoDecoder: a block needs rebuilding and there is no decoder.
// - TooFewShards, DuplicateShard, BadIndex: the decoder's refusals.
//
// A block whose data shards all arrived is left as it is, and a frame without such blocks needs no decoder.

#include <expected>

#include "transport/buffers/shared_buffer.hpp"
#include "transport/fec/erasure_coder.hpp"
#include "transport/fec/frame_record.hpp"

namespace qm::transport::fec {

inline constexpr std::size_t kMinSignedFrame = 93;  // a 92-byte header and one payload byte

FecResult<void> decode_frame_blocks(FrameRecord& record, ErasureCoder* decoder);

// The frame intake's part for a completed record: rebuilds it, then hands out the signed frame (its first
// frame_len bytes) as a shared view of the record's frame buffer, which goes back to its pool with the last
// view. NotRebuilt when the rebuild fails, NotValid when the frame is shorter than a header and one payload
// byte (93 bytes).
enum class RebuildRefusal : std::uint8_t { NotRebuilt = 2, NotValid = 3 };
std::expected<SharedBuffer, RebuildRefusal> rebuild_fec_frame(FrameRecord record, ErasureCoder* decoder);

// The link's decoder, created once when its stream turns to error correction: one check of every block shape
// a frame can present, and none kept when a shape is refused.
FecResult<std::unique_ptr<ErasureCoder>> create_fec_decoder();

}  // namespace qm::transport::fec
