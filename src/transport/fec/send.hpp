#pragma once
// The serving side of error-corrected frames: one frame encoded once into a buffer of ready-made VideoShard
// datagrams (the plan), each viewer's walk over that buffer, and the short history of sent frames that
// repair requests are answered from.
//
// Guarantees:
// - A plan's datagrams sit at fixed slots of shard_len + 16 bytes: the 16-byte header, then the shard. Per
//   block the k data shards come first, then its m parity shards, all in index order. Every byte of every
//   slot is written, so a recycled send buffer never leaks old bytes into a datagram.
// - Encoding allocates nothing once warm: the buffer comes from the send buffer pool and the coder's tables
//   are cached per block shape.
// - next_fec_shard hands out slices of the plan's one buffer (never copies), every data shard of a block
//   and then its lowest parity shards, as many as parity_for gives for that viewer's loss and never more
//   than were encoded; any inconsistency ends the frame for that viewer.
// - The history keeps at most 128 blocks and 16,777,216 bytes after a push (the oldest go first, whatever
//   their deadline), and an entry lives 700 ms.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "transport/buffers/buffer_pool.hpp"
#include "transport/buffers/shared_buffer.hpp"
#include "transport/fec/erasure_coder.hpp"
#include "transport/fec/fec_time.hpp"

namespace qm::transport::fec {

inline constexpr std::size_t kShardSlotHeader = 16;
inline constexpr std::uint32_t kMaxBlocksPerFrame = 4;
inline constexpr std::uint64_t kMaxHistoryBlocks = 128;
inline constexpr std::uint64_t kMaxHistoryBytes = 16'777'216;
inline constexpr Duration kSentFrameLifetime = std::chrono::milliseconds(700);

struct PlanBlock {
    std::uint32_t byte_offset{0};  // first_index x shard_len
    std::uint16_t base{0};         // slot of the block's first datagram
    std::uint8_t k{0};
    std::uint8_t m{0};
    friend bool operator==(const PlanBlock&, const PlanBlock&) = default;
};

struct FecBlockPlan {
    SharedBuffer datagrams;
    std::array<PlanBlock, kMaxBlocksPerFrame> blocks{};
    std::uint32_t frame_id{0};
    std::uint32_t frame_len{0};
    std::uint16_t shard_len{0};
    std::uint16_t last_len{0};  // the frame's last data shard
    std::uint8_t block_count{0};

    std::size_t slot_size() const noexcept { return std::size_t{shard_len} + kShardSlotHeader; }
};

// The streamer's one encoder. Creation checks every block shape a frame can need, as a coder that refused
// one of them would fail frames at random later; a refusal leaves no encoder.
FecResult<std::unique_ptr<ErasureCoder>> create_fec_encoder();

// None when no viewer is on the datagram path (`losses` empty), the frame's length is outside 93..945,248,
// no block count fits, the pool has no buffer, or the header writer or the coder refuses.
std::optional<FecBlockPlan> encode_frame_shards(std::span<const std::uint8_t> frame, std::uint32_t frame_id,
                                                std::span<const std::uint16_t> losses, ErasureCoder& encoder,
                                                const std::shared_ptr<BufferPool>& pool);

// One viewer's walk over one plan.
struct FecCursor {
    std::shared_ptr<const FecBlockPlan> plan;
    std::uint16_t loss_per_mille{0};
    std::uint8_t block{0};
    std::uint8_t shard{0};
};

std::optional<SharedBuffer> next_fec_shard(FecCursor& cursor);

// Parity shards a viewer at this loss is sent of a block.
std::uint8_t parity_sent(const PlanBlock& block, std::uint16_t loss_per_mille);

struct SentFrame {
    Instant deadline{};
    FecBlockPlan plan;
    std::array<std::uint8_t, kMaxBlocksPerFrame> sent_parity{};
    // Kept by the repair responder.
    std::array<std::uint8_t, kMaxBlocksPerFrame> parity_repaired{};
    std::array<std::uint8_t, kMaxBlocksPerFrame> data_resent{};
    std::array<std::uint8_t, kMaxBlocksPerFrame> answered{};
};

class SentFrameHistory {
  public:
    explicit SentFrameHistory(Instant started_at) : started_at_(started_at) {}

    // record_sent_frame: purges, makes room (oldest first), appends with deadline now + 700 ms.
    void record(const FecBlockPlan& plan, std::uint16_t loss_per_mille, Instant now);
    // Entries whose deadline is not later than now leave from the front.
    void purge(Instant now);
    // Empties the history as a reset of the link's stream does.
    void reset(Instant now);

    // The oldest entry of this frame id.
    SentFrame* find(std::uint32_t frame_id);

    std::size_t size() const noexcept { return entries_.size(); }
    std::uint64_t sent_blocks() const noexcept { return sent_blocks_; }
    std::uint64_t sent_bytes() const noexcept { return sent_bytes_; }
    std::optional<std::uint32_t> newest_sent_frame() const noexcept { return newest_sent_frame_; }
    Instant started_at() const noexcept { return started_at_; }

  private:
    void pop_oldest();

    std::deque<SentFrame> entries_;
    std::uint64_t sent_blocks_{0};
    std::uint64_t sent_bytes_{0};
    std::optional<std::uint32_t> newest_sent_frame_;
    Instant started_at_;
};

// Whether a link may take frames as datagrams: FEC wanted, datagrams of at least 1,100 bytes, the serving
// (accepted) side, and a stream set to use FEC.
bool fec_send_usable(std::uint16_t fec_enabled, std::optional<std::size_t> max_datagram_size, bool accepted_link,
                     bool fec_stream_on) noexcept;

}  // namespace qm::transport::fec
