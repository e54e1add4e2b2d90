/*
 * Supplies the input and the two callbacks for tests of frame reassembly. A frame of seeded random
 * bytes goes through the real encoder, and each slot of the resulting plan is decoded back into a
 * shard, which a test can deliver, drop or reorder. The sink stores what it is told in order of
 * arrival, and the gate answers from a flag, so neither depends on time.
 */
#pragma once
// Shared pieces of the error-correction suites: frames encoded by the real sending side, a sink that keeps
// what the receive state hands out, and a gate whose answers the test decides.

#include <deque>
#include <random>
#include <vector>

#include "proto/video_shard.hpp"
#include "transport/fec/receive.hpp"
#include "transport/fec/send.hpp"

namespace qm::transport::fec::testing {

// The same length and seed give the same bytes, so a test can make the expected frame again.
inline std::vector<std::uint8_t> random_frame(std::size_t length, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> frame(length);
    std::mt19937 rng(seed);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    return frame;
}

// Every datagram of a plan (all data and all encoded parity), decoded.
struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    FecBlockPlan plan;
    std::vector<proto::VideoShard> shards;  // views into plan.datagrams
};

inline EncodedFrame encode_frame(ErasureCoder& coder, const std::shared_ptr<BufferPool>& pool, std::size_t length,
                                 std::uint32_t frame_id, std::uint16_t loss = 0, std::uint32_t seed = 1) {
    EncodedFrame out;
    out.bytes = random_frame(length, seed);
    const std::uint16_t losses[] = {loss};
    out.plan = *encode_frame_shards(out.bytes, frame_id, losses, coder, pool);
    FecCursor cursor{std::make_shared<const FecBlockPlan>(out.plan), 1000, 0, 0};
    for (std::uint32_t b = 0; b < out.plan.block_count; ++b) {
        const PlanBlock& block = out.plan.blocks[b];
        for (std::uint32_t x = 0; x < std::uint32_t{block.k} + block.m; ++x) {
            // Only the final data shard of the final block may be short. If that block has k = 10,
            // x = 9 uses last_len, while parity from x = 10 on has the full shard_len again.
            const bool last_data = b + 1 == out.plan.block_count && x + 1 == block.k;
            const std::size_t length_of = kShardSlotHeader + (last_data ? out.plan.last_len : out.plan.shard_len);
            // Slots are evenly spaced over the whole plan and block.base is the block's first one.
            // The slice ends at length_of, so unused room in a short slot is not decoded as
            // payload.
            const auto slice = out.plan.datagrams.slice((std::size_t{block.base} + x) * out.plan.slot_size(), length_of);
            out.shards.push_back(*proto::decode_video_shard(slice.bytes()));
        }
    }
    return out;
}

// The defaulted comparison lets a test check whole lists of notices at once.
struct LostNotice {
    std::uint32_t frame_id;
    FrameLostReason reason;
    friend bool operator==(const LostNotice&, const LostNotice&) = default;
};

class RecordingSink final : public FecEventSink {
  public:
    bool frame_complete(FrameRecord record) override {
        // A refused record is not kept: it was passed by value and ends with this call.
        if (refuse_frames) return false;
        complete.push_back(std::move(record));
        return true;
    }
    void frame_lost(std::uint32_t frame_id, FrameLostReason reason) override { lost.push_back({frame_id, reason}); }
    void send_repair_request(const RepairRequest& request) override { requests.push_back(request); }

    bool refuse_frames = false;
    std::deque<FrameRecord> complete;
    std::vector<LostNotice> lost;
    std::vector<RepairRequest> requests;
};

class ScriptedGate final : public AdmitGate {
  public:
    bool admit(Instant) override { return open; }
    // No report ever falls due, whatever instant is asked about.
    bool report_due(Instant) override { return false; }
    bool open = true;
};

}  // namespace qm::transport::fec::testing
