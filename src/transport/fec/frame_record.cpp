/*
 * Collects the shards of up to eight frames at once, in whatever order they arrive, until each
 * block can be finished. The owner calls note_newest_block and then store for an admitted shard,
 * and complete_block once a block has reached k shards; take then moves the record out for
 * rebuilding. When store cannot keep a frame, it finishes that frame in the ledger, so the two
 * stay in step. Buffers are on loan from two pools and go back when their PooledBuffer is released
 * or destroyed, so emptying a slot is all the cleanup a frame needs.
 */
#include "transport/fec/frame_record.hpp"

#include <algorithm>
#include <cstring>

namespace qm::transport::fec {

// A spare comes back with its old length and bytes, so the borrower must resize or clear it before
// use.
std::vector<std::uint8_t> ShardBufferPool::take() {
    std::lock_guard lock(lock_);
    if (spares_.empty()) return {};
    auto buffer = std::move(spares_.back());
    spares_.pop_back();
    return buffer;
}

void ShardBufferPool::give_back(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(lock_);
    if (spares_.size() < kShardPoolSpares) spares_.push_back(std::move(buffer));
}

std::size_t ShardBufferPool::spares() const {
    std::lock_guard lock(lock_);
    return spares_.size();
}

// The buffer held so far goes back to its own pool before the new one is taken over. Without the
// self test, release would empty the very vector being assigned.
PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::move(other.bytes_);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

void PooledBuffer::release() noexcept {
    // A default or emptied buffer has no capacity and is not handed back, so it cannot use up one
    // of the pool's spare places.
    if (bytes_.capacity() > 0) {
        if (auto pool = pool_.lock()) pool->give_back(std::move(bytes_));
    }
    bytes_ = {};
    pool_.reset();
}

Reassembly::Reassembly() : frame_pool_(ShardBufferPool::create()), parity_pool_(ShardBufferPool::create()) {}

void Reassembly::note_newest_block(std::uint32_t frame_id, std::uint8_t block, Instant now) {
    const BlockKey key{frame_id, block};
    // A late or repeated shard is not news, so only a step forward in BlockKey order scans the
    // slots.
    if (newest_seen_ && key <= *newest_seen_) return;
    newest_seen_ = key;
    for (auto& slot : slots_) {
        if (!slot) continue;
        for (std::uint32_t b = 0; b < std::min<std::uint32_t>(slot->block_count, 4); ++b) {
            BlockRecord& r = slot->blocks[b];
            // The first overtaking time is kept; later steps forward do not move it.
            if (!r.complete && !r.overtaken_at && BlockKey{slot->frame_id, static_cast<std::uint8_t>(b)} < key) {
                r.overtaken_at = now;
            }
        }
    }
}

void Reassembly::store(ShardLedger& ledger, const proto::VideoShardHeader& h, std::span<const std::uint8_t> bytes,
                       bool new_frame, Instant now, std::optional<Instant> deadline) {
    const std::uint32_t j = h.frame_id;
    if (new_frame) {
        // Rounds the frame up to whole shards: 2500 bytes in shards of 1200 give 3 shards, so 3600
        // bytes. The sum is 64 bits wide so it cannot wrap, and the max with 1 avoids dividing by
        // zero.
        const std::uint64_t padded =
            std::uint64_t{h.shard_len} * ((std::uint64_t{h.frame_len} + std::max<std::uint16_t>(h.shard_len, 1) - 1) /
                                          std::max<std::uint16_t>(h.shard_len, 1));
        PooledBuffer buffer(frame_pool_->take(), frame_pool_);
        // On a reused buffer, resize zeroes only the bytes it adds. A slot whose shard has not
        // arrived may hold old bytes, so trust the received bits and not the content.
        buffer.bytes().resize(padded, 0);
        FrameRecord record;
        bool built = false;
        if (const auto geometry = proto::video_shard_geometry(h.frame_len); geometry && h.blocks <= 4) {
            built = true;
            for (std::uint8_t i = 0; i < h.blocks && built; ++i) {
                const auto block = proto::block_geometry(*geometry, h.blocks, i);
                if (!block) {
                    built = false;
                    break;
                }
                record.blocks[i].first_index = block->first;
                record.blocks[i].k = block->k;
            }
        }
        const auto empty = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.has_value(); });
        // The record is built locally and moved into a slot only here, so a failure leaves no
        // half-filled slot behind.
        if (!built || empty == slots_.end()) {
            ledger.finish_frame(j);
            return;  // the buffer goes back to its pool
        }
        record.frame_buffer = std::move(buffer);
        record.created_at = record.last_shard_at = now;
        record.deadline = deadline;
        record.frame_id = j;
        record.frame_len = h.frame_len;
        record.shard_len = h.shard_len;
        record.block_count = h.blocks;
        empty->emplace(std::move(record));
    }
    FrameRecord* record = find(j);
    if (record == nullptr) {
        ledger.finish_frame(j);
        return;
    }
    // The first shard has no gap before it. A clock reading earlier than the last counts as a zero
    // gap, and the sum stops at the largest duration instead of overflowing.
    if (record->shard_count > 0) {
        const Duration gap = now > record->last_shard_at ? now - record->last_shard_at : Duration::zero();
        record->max_gap = std::max(record->max_gap, gap);
        record->sum_gap = record->sum_gap > Duration::max() - gap ? Duration::max() : record->sum_gap + gap;
    }
    if (record->shard_count < UINT32_MAX) ++record->shard_count;
    record->last_shard_at = now;

    if (h.block > 3) return;
    BlockRecord& b = record->blocks[h.block];
    if (!b.seen) {
        b.seen = true;
        b.m = h.m;
        b.first_shard_at = now;
    }
    b.received.set(h.index);
    const std::size_t len = record->shard_len;
    // Indices below k are data, the rest parity. With first_index 10, index 2 and shards of 1200
    // bytes, the data lands at offset 14400.
    if (h.index < b.k) {
        const std::size_t offset = (std::size_t{b.first_index} + h.index) * len;
        std::vector<std::uint8_t>& frame = record->frame_buffer.bytes();
        if (offset + len > frame.size()) return;
        const std::size_t n = std::min(bytes.size(), len);
        std::memcpy(frame.data() + offset, bytes.data(), n);
        // Clears what an earlier frame may have left behind a short shard.
        std::memset(frame.data() + offset + n, 0, len - n);
        return;
    }
    // Parity shards lie end to end without separators, so the shard at position i is found at i x
    // shard_len and parity_indices[i] names it. One of another length would shift all that follow.
    if (bytes.size() != len || b.parity_count >= kMaxStoredParity) return;
    if (b.parity_buffer.bytes().empty()) {
        PooledBuffer fresh(parity_pool_->take(), parity_pool_);
        // The spare keeps its old length; without the clear, the insert below would append after
        // stale bytes.
        fresh.bytes().clear();
        b.parity_buffer = std::move(fresh);
    }
    auto& parity = b.parity_buffer.bytes();
    parity.insert(parity.end(), bytes.begin(), bytes.end());
    b.parity_indices[b.parity_count] = h.index;
    ++b.parity_count;
}

// Call this once per block: each call raises completed_blocks, so a repeat could make the frame
// look complete too early. The ledger is told first, even when the record is already gone.
std::optional<CompletedBlock> Reassembly::complete_block(ShardLedger& ledger, std::uint32_t frame_id,
                                                         std::uint8_t block) {
    ledger.complete_block({frame_id, block});
    FrameRecord* record = find(frame_id);
    if (record == nullptr || block > 3) return std::nullopt;
    BlockRecord& b = record->blocks[block];
    b.complete = true;
    std::uint32_t data = 0;
    for (std::uint32_t i = 0; i < b.k; ++i) data += b.received.test(i) ? 1 : 0;
    // With k = 10, nine data shards and one parity shard complete the block but still need the
    // decoder; ten data shards do not.
    b.needs_decode = data < b.k;
    if (!b.needs_decode) {
        b.parity_buffer = PooledBuffer{};  // the parity is not needed: its buffer goes back at once
        b.parity_count = 0;
    }
    if (record->completed_blocks < 255) ++record->completed_blocks;
    return CompletedBlock{b.needs_decode, b.repair_count, std::uint32_t{b.k} + b.m,
                          record->completed_blocks >= record->block_count};
}

FrameRecord* Reassembly::find(std::uint32_t frame_id) {
    for (auto& slot : slots_) {
        if (slot && slot->frame_id == frame_id) return &*slot;
    }
    return nullptr;
}

std::optional<FrameRecord> Reassembly::take(std::uint32_t frame_id) {
    for (auto& slot : slots_) {
        if (slot && slot->frame_id == frame_id) {
            std::optional<FrameRecord> out = std::move(slot);
            // Moving from an optional leaves it engaged, so the slot must be emptied explicitly to
            // be free again.
            slot.reset();
            return out;
        }
    }
    return std::nullopt;
}

void Reassembly::drop(std::uint32_t frame_id) {
    for (auto& slot : slots_) {
        if (slot && slot->frame_id == frame_id) slot.reset();
    }
}

void Reassembly::drop_up_to(std::uint32_t frame_id) {
    for (auto& slot : slots_) {
        if (slot && slot->frame_id <= frame_id) slot.reset();
    }
}

void Reassembly::clear() {
    for (auto& slot : slots_) slot.reset();
    // Forgotten too, or a stream that starts again at low frame ids would not mark any block as
    // overtaken until it passed the old position.
    newest_seen_.reset();
}

std::size_t Reassembly::filled() const noexcept {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); }));
}

}  // namespace qm::transport::fec
