/*
 * Cuts a frame into one to four blocks of equal-length data shards, adds parity and writes
 * everything as ready datagrams into one pooled buffer. That plan is built once for the worst loss
 * among the viewers; each viewer then pulls datagrams through its own cursor, which stops at the
 * parity its own loss calls for. Sent plans go into a history whose block and byte totals must
 * change together with its entries, since its limits are enforced from those totals. A failure
 * while planning or encoding gives no plan, never a partial one.
 */
#include "transport/fec/send.hpp"

#include <algorithm>
#include <cstring>

#include "proto/video_shard.hpp"
#include "transport/fec/parity_table.hpp"

namespace qm::transport::fec {
namespace {

// A block never holds more than 251 shards at the encoding loss, keeping four of the 255 for repair.
constexpr std::uint32_t kMaxPlannedShards = 251;

// b must not be zero and a + b - 1 must fit in 32 bits; 10 over 4 gives 13 / 4 = 3.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// A plain cast would turn 256 into 0 and make a value that is too large look small.
std::uint8_t saturating_u8(std::uint32_t v) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255)); }

}  // namespace

FecResult<std::unique_ptr<ErasureCoder>> create_fec_encoder() {
    auto coder = std::make_unique<ErasureCoder>();
    for (std::uint32_t k = 1; k <= kMaxBlockData; ++k) {
        const auto k8 = static_cast<std::uint8_t>(k);
        for (const std::uint8_t m : {std::uint8_t{1}, max_parity_for(k8)}) {
            if (auto ok = check_block_shape({k8, m, kMaxShardLen}); !ok) return std::unexpected(ok.error());
        }
    }
    return coder;
}

std::optional<FecBlockPlan> encode_frame_shards(std::span<const std::uint8_t> frame, std::uint32_t frame_id,
                                                std::span<const std::uint16_t> losses, ErasureCoder& encoder,
                                                const std::shared_ptr<BufferPool>& pool) {
    if (losses.empty() || frame.size() > UINT32_MAX) return std::nullopt;
    // All viewers share the plan, so it needs enough parity for the one with the highest loss, up
    // to the cap.
    const std::uint16_t loss =
        std::min<std::uint16_t>(*std::max_element(losses.begin(), losses.end()), kMaxLossPerMille);
    const auto frame_len = static_cast<std::uint32_t>(frame.size());
    const auto geometry = proto::video_shard_geometry(frame_len);
    if (!geometry) return std::nullopt;
    const std::uint32_t d = geometry->data_shards;
    const std::uint32_t shard_len = geometry->shard_len;

    std::uint32_t n = 0;
    for (std::uint32_t blocks = 1; blocks <= kMaxBlocksPerFrame; ++blocks) {
        // The fewest blocks that fit win. The test uses the largest block's share, rounded up, so
        // 10 shards in 3 blocks are tested as k = 4; the k limit is checked first, so the
        // narrowing to 8 bits loses nothing.
        const std::uint32_t k = ceil_div(std::max<std::uint32_t>(d, 1), blocks);
        if (k <= kMaxBlockData && k + parity_for(saturating_u8(k), loss) <= kMaxPlannedShards) {
            n = blocks;
            break;
        }
    }
    if (n == 0 || n < geometry->blocks_low || n > geometry->blocks_high) return std::nullopt;

    FecBlockPlan plan;
    plan.frame_id = frame_id;
    plan.frame_len = frame_len;
    plan.shard_len = static_cast<std::uint16_t>(shard_len);
    plan.block_count = static_cast<std::uint8_t>(n);
    std::uint32_t slots = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The first d % n blocks take one extra shard: d = 10 and n = 3 give k = 4, 3, 3 with
        // first shards 0, 4, 7.
        const std::uint32_t k = d / n + (i < d % n ? 1 : 0);
        const std::uint64_t first = std::uint64_t{i} * (d / n) + std::min(d % n, i);
        if (k < 1 || k > kMaxBlockData || first * shard_len > UINT32_MAX || slots > 65'535) return std::nullopt;
        const std::uint32_t p = parity_for(static_cast<std::uint8_t>(k), loss);
        // Parity covers the planned amount plus four for repair, or half of k if that is more,
        // within 255 shards per block. With p = 10, k = 100 gets max(14, 50) = 50; with p = 40, k
        // = 200 wants 100 but gets 55.
        const std::uint32_t m = std::min(255 - k, std::max(p + 4, ceil_div(k, 2)));
        plan.blocks[i] = PlanBlock{static_cast<std::uint32_t>(first * shard_len), static_cast<std::uint16_t>(slots),
                                   static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m)};
        slots += k + m;
    }
    // d is at least 1 here, as a block without data has already returned, so d - 1 cannot wrap. A
    // frame of 2500 bytes in three shards of 1000 leaves 500 for the last.
    const std::int64_t last = std::int64_t{frame_len} - std::int64_t{d - 1} * shard_len;
    if (last >= 65'536) return std::nullopt;
    plan.last_len = static_cast<std::uint16_t>(std::max<std::int64_t>(last, 0));

    const std::size_t slot_size = plan.slot_size();
    const std::size_t used = std::size_t{slots} * slot_size;
    auto buffer = take_pooled_buffer(pool, used);
    if (!buffer) return std::nullopt;
    std::uint8_t* out = buffer->bytes().data();

    std::array<const std::uint8_t*, kMaxBlockShards> data{};
    std::array<std::uint8_t*, kMaxBlockShards> parity{};
    for (std::uint32_t i = 0; i < n; ++i) {
        const PlanBlock& block = plan.blocks[i];
        proto::VideoShardHeader header{frame_id, static_cast<std::uint8_t>(i), plan.block_count, block.k, block.m, 0,
                                       frame_len, plan.shard_len};
        // Returning here drops the buffer, which goes back to the pool.
        for (std::uint32_t x = 0; x < std::uint32_t{block.k} + block.m; ++x) {
            header.index = static_cast<std::uint8_t>(x);
            const auto written = proto::encode_video_shard_header(header);
            if (!written) return std::nullopt;
            std::uint8_t* slot = out + (std::size_t{block.base} + x) * slot_size;
            std::memcpy(slot, written->data(), kShardSlotHeader);
            std::uint8_t* shard = slot + kShardSlotHeader;
            if (x < block.k) {
                const std::size_t at = std::size_t{block.byte_offset} + std::size_t{x} * shard_len;
                // The coder needs shards of equal length, so whatever lies past the frame's end
                // becomes zeros. They count in the parity, although next_fec_shard cuts them off
                // the last data shard.
                const std::size_t have = at < frame.size() ? std::min<std::size_t>(shard_len, frame.size() - at) : 0;
                if (have > 0) std::memcpy(shard, frame.data() + at, have);
                std::memset(shard + have, 0, shard_len - have);
                data[x] = shard;
            } else {
                parity[x - block.k] = shard;
            }
        }
        const BlockShape shape{block.k, block.m, plan.shard_len};
        // Runs once the block's data shards are all in place; the parity pointers aim into the
        // slots, so the result needs no further copy.
        if (!encoder.encode(shape, std::span(data.data(), block.k), std::span(parity.data(), block.m))) {
            return std::nullopt;
        }
    }
    plan.datagrams = freeze_pooled_buffer(std::move(*buffer), used);
    return plan;
}

std::uint8_t parity_sent(const PlanBlock& block, std::uint16_t loss_per_mille) {
    return std::min(block.m, parity_for(block.k, loss_per_mille));
}

// The cursor names the next shard to hand out. With k = 4 and 2 parity shards it gives shards 0 to
// 5, then moves to the next block; after the last block it stays past the end, so further calls
// also give nothing.
std::optional<SharedBuffer> next_fec_shard(FecCursor& cursor) {
    if (!cursor.plan) return std::nullopt;
    const FecBlockPlan& plan = *cursor.plan;
    const auto in_frame = [&](std::uint32_t b) { return b < kMaxBlocksPerFrame && b < plan.block_count; };
    const auto count = [&](std::uint32_t b) {
        return std::uint32_t{plan.blocks[b].k} + parity_sent(plan.blocks[b], cursor.loss_per_mille);
    };
    if (!in_frame(cursor.block)) return std::nullopt;
    if (cursor.shard >= count(cursor.block)) {
        std::uint32_t b = cursor.block + 1u;
        if (!in_frame(b)) {
            cursor.block = saturating_u8(b);
            cursor.shard = 0;
            return std::nullopt;
        }
        while (in_frame(b) && plan.blocks[b].k == 0 && parity_sent(plan.blocks[b], cursor.loss_per_mille) == 0) ++b;
        cursor.block = saturating_u8(b);
        cursor.shard = 0;
        if (!in_frame(b)) return std::nullopt;
    }
    const PlanBlock& block = plan.blocks[cursor.block];
    const std::uint32_t x = cursor.shard;
    if (x >= std::uint32_t{block.k} + block.m) {
        cursor.shard = saturating_u8(x + 1);
        return std::nullopt;
    }
    // Just the frame's final data shard is shortened; parity is always sent at full shard length.
    const bool last_data = cursor.block + 1u == plan.block_count && x + 1 == block.k;
    const std::size_t length = kShardSlotHeader + (last_data ? plan.last_len : plan.shard_len);
    const std::size_t offset = (std::size_t{block.base} + x) * plan.slot_size();
    // Returns before the cursor moves, so a plan whose buffer is too short keeps ending the walk
    // here.
    if (offset + length > plan.datagrams.size()) return std::nullopt;
    cursor.shard = saturating_u8(x + 1);
    return plan.datagrams.slice(offset, length);
}

// The history must not be empty. The totals are lowered before the pop, while the reference to the
// entry is still valid.
void SentFrameHistory::pop_oldest() {
    const SentFrame& oldest = entries_.front();
    sent_blocks_ -= std::min<std::uint64_t>(sent_blocks_, oldest.plan.block_count);
    sent_bytes_ -= std::min<std::uint64_t>(sent_bytes_, oldest.plan.datagrams.size());
    entries_.pop_front();
}

void SentFrameHistory::purge(Instant now) {
    while (!entries_.empty() && entries_.front().deadline <= now) pop_oldest();
}

void SentFrameHistory::record(const FecBlockPlan& plan, std::uint16_t loss_per_mille, Instant now) {
    purge(now);
    // With 127 blocks held, a plan of 4 pops entries until at most 124 remain. The loop also ends
    // on an empty history, so the new plan is stored in any case.
    while (!entries_.empty() && (sent_blocks_ + plan.block_count > kMaxHistoryBlocks ||
                                 sent_bytes_ + plan.datagrams.size() > kMaxHistoryBytes)) {
        pop_oldest();
    }
    SentFrame entry;
    entry.deadline = later_or_now(now, kSentFrameLifetime);
    entry.plan = plan;
    for (std::uint32_t b = 0; b < kMaxBlocksPerFrame && b < plan.block_count; ++b) {
        // Remembers how far into the parity this viewer's first send went, so a repair can start
        // with shards it has not had.
        entry.sent_parity[b] = parity_sent(plan.blocks[b], loss_per_mille);
    }
    entries_.push_back(std::move(entry));
    sent_blocks_ = std::min<std::uint64_t>(sent_blocks_ + plan.block_count, UINT64_MAX);
    sent_bytes_ += plan.datagrams.size();
    // Stays at the highest id even when an older frame is recorded later or the entry itself
    // expires; reset clears it.
    newest_sent_frame_ = std::max(newest_sent_frame_.value_or(plan.frame_id), plan.frame_id);
}

void SentFrameHistory::reset(Instant now) {
    entries_.clear();
    sent_blocks_ = 0;
    sent_bytes_ = 0;
    newest_sent_frame_.reset();
    started_at_ = now;
}

// Does not purge, so an expired entry can still be found until purge or record runs. The pointer
// is valid until that entry leaves the history.
SentFrame* SentFrameHistory::find(std::uint32_t frame_id) {
    for (SentFrame& entry : entries_) {
        if (entry.plan.frame_id == frame_id) return &entry;
    }
    return nullptr;
}

bool fec_send_usable(std::uint16_t fec_enabled, std::optional<std::size_t> max_datagram_size, bool accepted_link,
                     bool fec_stream_on) noexcept {
    return fec_enabled != 0 && max_datagram_size && *max_datagram_size >= proto::kMaxDatagramSize &&
           accepted_link && fec_stream_on;
}

}  // namespace qm::transport::fec
