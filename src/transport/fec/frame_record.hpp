#pragma once
// Reassembly of error-corrected frames on the receiving side: one record per frame in progress, holding its
// data shards at their final place in one frame buffer and each block's parity shards, and the bookkeeping
// of blocks that complete or are overtaken.
//
// Guarantees:
// - Eight record slots; frame and parity buffers come from two pools of at most 16 spare vectors each, so
//   steady streaming reuses buffers. A buffer that outlives its pool is freed.
// - A data shard is written at (first_index + x) x shard_len, its slot's remainder zero-filled, so the
//   frame's short last data shard is seen at full length; a shard that would reach past the frame buffer
//   is dropped. A parity shard must be exactly one shard long; at most 127 are kept per block.
// - A frame whose record cannot be built (bad geometry, no free slot) is finished in the ledger, so later
//   shards of it are Stale instead of taking room.
//
// Not locked: the owner holds the link's FEC receive lock around every call.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "proto/video_shard.hpp"
#include "transport/fec/fec_time.hpp"
#include "transport/fec/shard_ledger.hpp"

namespace qm::transport::fec {

inline constexpr std::size_t kFrameRecords = 8;
inline constexpr std::size_t kMaxStoredParity = 127;
inline constexpr std::size_t kShardPoolSpares = 16;

class ShardBufferPool {
  public:
    static std::shared_ptr<ShardBufferPool> create() { return std::make_shared<ShardBufferPool>(); }
    std::vector<std::uint8_t> take();  // a spare (its length as it was) or a new empty vector
    void give_back(std::vector<std::uint8_t> buffer);
    std::size_t spares() const;

  private:
    mutable std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> spares_;
};

// A vector on loan from a ShardBufferPool; dropping it gives the vector back.
class PooledBuffer {
  public:
    PooledBuffer() = default;
    PooledBuffer(std::vector<std::uint8_t> bytes, std::weak_ptr<ShardBufferPool> pool)
        : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
    PooledBuffer(PooledBuffer&& other) noexcept = default;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    ~PooledBuffer() { release(); }

    std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    void release() noexcept;

  private:
    std::vector<std::uint8_t> bytes_;
    std::weak_ptr<ShardBufferPool> pool_;
};

struct BlockRecord {
    PooledBuffer parity_buffer;  // parity shards, each shard_len bytes, in arrival order
    std::optional<Instant> first_shard_at;
    std::optional<Instant> overtaken_at;
    std::optional<Instant> repair_at;
    std::bitset<256> received;
    std::uint32_t first_index{0};
    bool seen{false};
    bool complete{false};
    bool needs_decode{false};
    std::uint8_t k{0};
    std::uint8_t m{0};
    std::array<std::uint8_t, kMaxStoredParity> parity_indices{};
    std::uint8_t parity_count{0};
    std::uint8_t repair_count{0};
};

struct FrameRecord {
    PooledBuffer frame_buffer;  // the data shards end to end, padded to whole shards
    std::array<BlockRecord, 4> blocks{};
    Instant created_at{};
    Instant last_shard_at{};
    Duration max_gap{};
    Duration sum_gap{};
    std::uint32_t shard_count{0};
    std::optional<Instant> deadline;
    std::uint32_t frame_id{0};
    std::uint32_t frame_len{0};
    std::uint16_t shard_len{0};
    std::uint8_t block_count{0};
    std::uint8_t completed_blocks{0};

    bool complete() const noexcept { return completed_blocks >= block_count; }
};

// What complete_block found: the block's state after completion, for the caller's counters.
struct CompletedBlock {
    bool needs_decode{false};
    std::uint8_t repair_count{0};
    std::uint32_t shards{0};  // k + m
    bool frame_complete{false};
};

class Reassembly {
  public:
    Reassembly();

    // Marks blocks the sender has moved past; called for every admitted shard before it is stored.
    void note_newest_block(std::uint32_t frame_id, std::uint8_t block, Instant now);
    // fec_frame_record: stores the shard's bytes, opening the frame's record first when `new_frame`.
    void store(ShardLedger& ledger, const proto::VideoShardHeader& header, std::span<const std::uint8_t> bytes,
               bool new_frame, Instant now, std::optional<Instant> deadline);
    // The bookkeeping of a block that reached k shards; none when its record is gone or the block is beyond 3.
    std::optional<CompletedBlock> complete_block(ShardLedger& ledger, std::uint32_t frame_id, std::uint8_t block);

    FrameRecord* find(std::uint32_t frame_id);
    std::optional<FrameRecord> take(std::uint32_t frame_id);  // moves the record out; its slot becomes empty
    void drop(std::uint32_t frame_id);                        // empties every slot of this frame
    void drop_up_to(std::uint32_t frame_id);                  // empties every slot at or below
    void clear();

    std::array<std::optional<FrameRecord>, kFrameRecords>& slots() noexcept { return slots_; }
    std::size_t filled() const noexcept;
    const std::shared_ptr<ShardBufferPool>& frame_pool() const noexcept { return frame_pool_; }
    const std::shared_ptr<ShardBufferPool>& parity_pool() const noexcept { return parity_pool_; }

  private:
    std::array<std::optional<FrameRecord>, kFrameRecords> slots_;
    std::optional<BlockKey> newest_seen_;
    std::shared_ptr<ShardBufferPool> frame_pool_;
    std::shared_ptr<ShardBufferPool> parity_pool_;
};

}  // namespace qm::transport::fec
