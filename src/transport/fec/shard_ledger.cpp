/*
 * Decides for each incoming shard whether it is taken in, using fixed arrays of frames and blocks
 * that are tied together by frame id. The first shard of a frame reserves its whole padded data
 * size, and parity is charged shard by shard, so the held total has to be adjusted whenever a slot
 * is filled or freed. When insert reports a complete block, complete_block frees its slot and
 * remembers it as finished; advance_window later drops whole frames and moves the range of
 * accepted ids. Refusals leave the slots and the held total as they were.
 */
#include "transport/fec/shard_ledger.hpp"

#include <algorithm>
#include <limits>

namespace qm::transport::fec {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t padded_size(std::uint32_t frame_len, std::uint16_t shard_len) {
    // A zero length would divide by zero below. Otherwise 2500 bytes in shards of 1000 count as
    // 3000.
    if (shard_len == 0) return 0;
    return std::uint64_t{shard_len} * ((std::uint64_t{frame_len} + shard_len - 1) / shard_len);
}

}  // namespace

std::optional<std::size_t> ShardLedger::find_block(BlockKey key) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const LedgerBlock& b = blocks_[i];
        // Blocks in the Reported state match too: they keep their slot and go on taking shards
        // that agree with their first header.
        if (b.state != BlockState::Free && b.opened_by.frame_id == key.frame_id && b.opened_by.block == key.block) {
            return i;
        }
    }
    return std::nullopt;
}

ShardLedger::LedgerFrame* ShardLedger::find_frame(std::uint32_t frame_id) {
    for (LedgerFrame& f : frames_) {
        if (f.filled && f.frame_id == frame_id) return &f;
    }
    return nullptr;
}

bool ShardLedger::block_finished(BlockKey key) const {
    return std::find(finished_blocks_.begin(), finished_blocks_.end(), key) != finished_blocks_.end();
}

void ShardLedger::record_finished(BlockKey key) {
    // A block is entered once, so repeats do not push others out of the ring. The cursor goes from
    // 255 back to 0 and then overwrites the oldest entry.
    if (block_finished(key)) return;
    if (finished_cursor_ < kFinishedBlocks) finished_blocks_[finished_cursor_] = key;
    finished_cursor_ = (finished_cursor_ == std::numeric_limits<std::uint64_t>::max() ? finished_cursor_
                                                                                       : finished_cursor_ + 1) %
                       kFinishedBlocks;
}

std::size_t ShardLedger::frames_in_progress() const noexcept {
    return static_cast<std::size_t>(std::count_if(frames_.begin(), frames_.end(), [](const auto& f) { return f.filled; }));
}

ShardInsertResult ShardLedger::insert(const proto::VideoShardHeader& h, Instant now, std::optional<Instant> deadline) {
    const std::uint32_t j = h.frame_id;
    if (last_finished_ && j <= *last_finished_) return {InsertVerdict::Stale};
    if (window_base_) {
        // With a base of 1000, frame 1512 is accepted and 1513 is not. The sum is made in 64 bits
        // so that a base near the top cannot wrap; before the first advance_window there is no
        // upper bound.
        const std::uint64_t limit = std::min<std::uint64_t>(std::uint64_t{*window_base_} + kWindowAhead, UINT32_MAX);
        if (j > limit) return {InsertVerdict::TooFar};
    }
    // Data shards cost nothing here because the frame's reservation already covers them.
    const std::uint64_t amount = h.index >= h.k ? h.shard_len : 0;
    const BlockKey key{j, h.block};

    if (const auto slot = find_block(key)) {
        LedgerBlock& s = blocks_[*slot];
        const proto::VideoShardHeader& o = s.opened_by;
        // The header that opened the block is the reference for all later ones; the index is left
        // out because it differs from shard to shard.
        if (o.frame_id != j || o.blocks != h.blocks || o.frame_len != h.frame_len || o.shard_len != h.shard_len ||
            o.block != h.block || o.k != h.k || o.m != h.m) {
            ShardInsertResult r{InsertVerdict::Mismatch};
            r.first_report = s.state == BlockState::Active;
            s.state = BlockState::Reported;
            return r;
        }
        if (s.received.test(h.index)) return {InsertVerdict::Duplicate};
        // Any k shards are enough to rebuild the block, so further ones count as duplicates even
        // when their index is new.
        if (s.received.count() >= h.k) return {InsertVerdict::Duplicate};
        if (saturating_add(held_bytes_, amount) > kMaxHeldBytes) return {InsertVerdict::NoRoom};
        s.received.set(h.index);
        s.parity_bytes = saturating_add(s.parity_bytes, amount);
        held_bytes_ = saturating_add(held_bytes_, amount);
        ShardInsertResult r{InsertVerdict::Inserted};
        r.block_complete = s.received.count() == h.k;
        return r;
    }
    // A finished block has no slot any more while its frame may still be in progress, so without
    // this check a late shard would open it again.
    if (block_finished(key)) return {InsertVerdict::Stale};

    std::uint64_t reserve = 0;
    bool is_new = false;
    if (const LedgerFrame* f = find_frame(j)) {
        if (f->block_count != h.blocks || f->frame_len != h.frame_len || f->shard_len != h.shard_len) {
            ShardInsertResult r{InsertVerdict::Mismatch};
            // The block has no slot whose state could note the report, so the key goes into a
            // separate ring.
            const bool reported =
                std::find(reported_mismatches_.begin(), reported_mismatches_.end(), key) != reported_mismatches_.end();
            if (!reported) {
                if (mismatch_cursor_ < kReportedMismatches) reported_mismatches_[mismatch_cursor_] = key;
                mismatch_cursor_ = (mismatch_cursor_ + 1) % kReportedMismatches;
            }
            r.first_report = !reported;
            return r;
        }
    } else {
        reserve = padded_size(h.frame_len, h.shard_len);
        is_new = true;
    }

    // A new frame of 2500 bytes with shards of 1000 needs 3000, or 4000 if its first shard is
    // parity.
    const std::uint64_t need = saturating_add(reserve, amount);
    std::optional<std::uint32_t> evicted;
    if (!can_admit(need, is_new, std::nullopt)) {
        std::optional<std::uint32_t> newest;
        for (const LedgerFrame& f : frames_) {
            if (f.filled && (!newest || f.frame_id > *newest)) newest = f.frame_id;
        }
        if (!newest) return {InsertVerdict::NoRoom};
        std::uint32_t victim = *newest;
        // With frames 10 to 17 held, a shard of frame 9 pushes out 17, while one of frame 18 can
        // push out only 10, and only once 10's deadline has passed. A frame without a deadline is
        // not given up this way.
        if (j >= *newest) {
            const LedgerFrame* oldest = nullptr;
            for (const LedgerFrame& f : frames_) {
                if (f.filled && (oldest == nullptr || f.frame_id < oldest->frame_id)) oldest = &f;
            }
            if (!oldest->deadline || *oldest->deadline > now || oldest->frame_id == j) return {InsertVerdict::NoRoom};
            victim = oldest->frame_id;
        }
        // Giving up one frame may not free enough, so this is tested before anything is dropped.
        // finish_frame then records the victim's blocks, which makes their late shards Stale
        // instead of reopening the frame.
        if (!can_admit(need, is_new, victim)) return {InsertVerdict::NoRoom};
        finish_frame(victim);
        evicted = victim;
    }

    // can_admit has made sure that a free block slot (and a frame slot for a new frame) exists.
    const auto free_block = std::find_if(blocks_.begin(), blocks_.end(),
                                         [](const LedgerBlock& b) { return b.state == BlockState::Free; });
    const auto empty_frame = std::find_if(frames_.begin(), frames_.end(), [](const LedgerFrame& f) { return !f.filled; });
    if (free_block == blocks_.end() || (is_new && empty_frame == frames_.end())) return {InsertVerdict::NoRoom};
    // The reservation and deadline are set by the shard that opens the frame; deadlines passed
    // with later shards are ignored.
    if (is_new) *empty_frame = LedgerFrame{true, j, h.frame_len, h.shard_len, h.blocks, reserve, deadline};
    free_block->state = BlockState::Active;
    free_block->opened_by = h;
    // Freeing a slot changes only its state, so the previous block's bits are still set here.
    free_block->received.reset();
    free_block->received.set(h.index);
    free_block->parity_bytes = amount;
    held_bytes_ = saturating_add(held_bytes_, need);

    ShardInsertResult r{evicted ? InsertVerdict::InsertedAfterEviction : InsertVerdict::Inserted};
    r.evicted = evicted.value_or(0);
    r.new_frame = is_new;
    r.block_complete = h.k == 1;
    return r;
}

// Counts as if `evict` were already gone, without changing anything. With 4,000,000 bytes held, a
// need of 300,000 fails because others may hold at most 3,894,304; evicting a frame of 1,000,000
// makes it fit. Subtracting from the limit avoids an overflowing sum.
bool ShardLedger::can_admit(std::uint64_t need, bool new_frame, std::optional<std::uint32_t> evict) const {
    std::uint64_t held = 0;
    std::size_t blocks = 0;
    std::size_t frames = 0;
    if (evict) held = frame_bytes(*evict);
    for (const LedgerBlock& b : blocks_) {
        if (b.state != BlockState::Free && (!evict || b.opened_by.frame_id != *evict)) ++blocks;
    }
    for (const LedgerFrame& f : frames_) {
        if (f.filled && (!evict || f.frame_id != *evict)) ++frames;
    }
    if (blocks == kLedgerBlocks) return false;
    if (new_frame && frames == kLedgerFrames) return false;
    const std::uint64_t others = held_bytes_ > held ? held_bytes_ - held : 0;
    return need <= kMaxHeldBytes && others <= kMaxHeldBytes - need;
}

std::uint64_t ShardLedger::frame_bytes(std::uint32_t frame_id) const {
    std::uint64_t bytes = 0;
    for (const LedgerFrame& f : frames_) {
        if (f.filled && f.frame_id == frame_id) {
            bytes = saturating_add(bytes, f.reserved);
            break;
        }
    }
    for (const LedgerBlock& b : blocks_) {
        if (b.state != BlockState::Free && b.opened_by.frame_id == frame_id) bytes = saturating_add(bytes, b.parity_bytes);
    }
    return bytes;
}

std::uint64_t ShardLedger::finish_frame(std::uint32_t frame_id) {
    if (const LedgerFrame* f = find_frame(frame_id)) {
        // Must come before forget_frame, which clears the block count this loop reads.
        for (std::uint32_t i = 0; i < f->block_count; ++i) record_finished({frame_id, static_cast<std::uint8_t>(i)});
    }
    return forget_frame(frame_id);
}

std::uint64_t ShardLedger::forget_frame(std::uint32_t frame_id) {
    // Added up first, because the loops below wipe the slots it is read from.
    const std::uint64_t bytes = frame_bytes(frame_id);
    for (LedgerBlock& b : blocks_) {
        if (b.state != BlockState::Free && b.opened_by.frame_id == frame_id) b.state = BlockState::Free;
    }
    for (LedgerFrame& f : frames_) {
        if (f.filled && f.frame_id == frame_id) f = LedgerFrame{};
    }
    held_bytes_ = held_bytes_ > bytes ? held_bytes_ - bytes : 0;
    return bytes;
}

void ShardLedger::complete_block(BlockKey key) {
    if (const auto slot = find_block(key)) {
        LedgerBlock& b = blocks_[*slot];
        // Only the parity is released; the frame's data reservation stays until the whole frame is
        // forgotten.
        held_bytes_ = held_bytes_ > b.parity_bytes ? held_bytes_ - b.parity_bytes : 0;
        b.state = BlockState::Free;
    }
    record_finished(key);
}

void ShardLedger::advance_window(std::uint32_t delivered) {
    // Never moves back, so a late call with a lower id changes neither bound.
    last_finished_ = std::max(last_finished_.value_or(delivered), delivered);
    const std::uint32_t finished = *last_finished_;
    for (bool released = true; released;) {
        released = false;
        for (const LedgerFrame& f : frames_) {
            if (f.filled && f.frame_id <= finished) {
                // These frames need no entry in the finished ring, as last_finished_ already makes
                // their shards Stale. The scan starts over after each release and ends when a pass
                // finds none.
                forget_frame(f.frame_id);
                released = true;
                break;
            }
        }
    }
    window_base_ = std::max(window_base_.value_or(delivered), delivered);
}

// Also drops both rings and the window, so frame ids may start again from a low number.
void ShardLedger::clear() { *this = ShardLedger{}; }

}  // namespace qm::transport::fec
