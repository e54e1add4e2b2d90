/*
 * Takes in shards and decides when a frame is complete, worth asking for again, or lost. A shard
 * passes the ledger first, then the reassembly, and a completed block or frame is charged to a
 * budget before the sink gets the record. The periodic check walks the same records for stalled
 * blocks. Ledger and reassembly describe the same frames, so whatever ends a frame has to update
 * both.
 */
#include "transport/fec/receive.hpp"

#include <algorithm>

namespace qm::transport::fec {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kEvictionLimit = 16;
constexpr std::uint32_t kRecoveryLimit = 10'000;
constexpr std::uint32_t kFrameLimit = 510;
constexpr std::uint32_t kMaxRepairRequests = 3;

// Needs b not to be negative, because `max() - b` would itself overflow otherwise.
Duration saturating_sum(Duration a, Duration b) { return a > Duration::max() - b ? Duration::max() : a + b; }

void add_strikes(std::uint32_t& tally, std::uint32_t n) { tally = tally > UINT32_MAX - n ? UINT32_MAX : tally + n; }

}  // namespace

// The frame id goes out high byte first: id 0x01020304, block 2 and 9 received give 6, 1, 2, 3, 4,
// 2, 9. `RepairResponder::answer` reads the same layout.
RepairRequest encode_repair_request(std::uint32_t frame_id, std::uint8_t block, std::uint8_t received) noexcept {
    return RepairRequest{kRepairRequestTag,
                         static_cast<std::uint8_t>(frame_id >> 24),
                         static_cast<std::uint8_t>(frame_id >> 16),
                         static_cast<std::uint8_t>(frame_id >> 8),
                         static_cast<std::uint8_t>(frame_id),
                         block,
                         received};
}

// Only the recovery budget is charged by amount, in shards per block; the other two are charged
// one per event.
FecReceiver::FecReceiver(Instant created_at, AdmitGate& request_send_gate, FecReceiveCounters& counters)
    : eviction_budget_(kEvictionLimit, Budget::Rule::Count, created_at),
      recovery_budget_(kRecoveryLimit, Budget::Rule::Amount, created_at),
      frame_budget_(kFrameLimit, Budget::Rule::Count, created_at),
      request_send_gate_(request_send_gate),
      counters_(counters) {}

// Ends a frame in both the reassembly and the ledger. The drop removes the record, so callers must
// not use a reference to it afterwards.
void FecReceiver::give_up_frame(std::uint32_t frame_id, FrameLostReason reason, bool strike, std::uint32_t& strikes,
                                FecEventSink& sink) {
    reassembly_.drop(frame_id);
    ledger_.finish_frame(frame_id);
    ++counters_.frames_lost;
    sink.frame_lost(frame_id, reason);
    if (strike) add_strikes(strikes, 1);
}

std::uint32_t FecReceiver::intake_shard(const proto::VideoShardHeader& header, std::span<const std::uint8_t> payload,
                                        Instant now, std::optional<Duration> frame_timeout, FecEventSink& sink) {
    std::uint32_t strikes = 0;
    // The caller's timeout can only shorten the default: 200 ms gives 200 ms, while 900 ms gives
    // 600 ms.
    const Duration allowed = frame_timeout ? std::min(*frame_timeout, kDefaultFrameDeadline) : kDefaultFrameDeadline;
    const Instant deadline = saturating_add(now, allowed);
    const ShardInsertResult result = ledger_.insert(header, now, deadline);
    switch (result.verdict) {
        case InsertVerdict::Duplicate:
        case InsertVerdict::Stale:
        case InsertVerdict::TooFar:
        case InsertVerdict::NoRoom: ++counters_.ignored_datagrams; return strikes;
        case InsertVerdict::Mismatch:
            ++counters_.unexpected_datagrams;
            if (result.first_report) add_strikes(strikes, 1);
            return strikes;
        case InsertVerdict::Inserted:
        case InsertVerdict::InsertedAfterEviction: break;
    }
    reassembly_.note_newest_block(header.frame_id, header.block, now);
    // The ledger has already evicted a frame to make room, so that frame's record goes before the
    // new shard is stored. The budget does not prevent the eviction; it only decides whether it
    // earns a strike.
    if (result.verdict == InsertVerdict::InsertedAfterEviction) {
        ++counters_.frames_evicted;
        const BudgetVerdict budget = eviction_budget_.use(now, 1);
        give_up_frame(result.evicted, FrameLostReason::Evicted, !budget.accepted && budget.first_refusal, strikes, sink);
    }
    reassembly_.store(ledger_, header, payload, result.new_frame, now, deadline);
    if (!result.block_complete) return strikes;

    const auto done = reassembly_.complete_block(ledger_, header.frame_id, header.block);
    if (!done) return strikes;
    ++counters_.blocks_completed;
    // A block that was asked for again counts as repaired even if it also needs decoding, so no
    // block is counted under both.
    if (done->repair_count > 0) {
        ++counters_.blocks_repaired;
    } else if (done->needs_decode) {
        ++counters_.blocks_recovered;
    }
    // Charged before the frame is handed on for rebuilding. A block of 20 data and 4 parity shards
    // costs 24, so 10,000 units cover 416 such blocks.
    if (done->needs_decode) {
        const BudgetVerdict budget = recovery_budget_.use(now, done->shards);
        if (!budget.accepted) {
            ++counters_.budget_refusals;
            give_up_frame(header.frame_id, FrameLostReason::OverBudget, budget.first_refusal, strikes, sink);
            return strikes;
        }
    }
    if (done->frame_complete) {
        const BudgetVerdict budget = frame_budget_.use(now, 1);
        if (!budget.accepted) {
            ++counters_.budget_refusals;
            give_up_frame(header.frame_id, FrameLostReason::OverBudget, budget.first_refusal, strikes, sink);
            return strikes;
        }
        // The record is moved out before the ledger closes the frame. If the sink refuses it, the
        // loss is counted here but no lost-frame notice follows.
        std::optional<FrameRecord> record = reassembly_.take(header.frame_id);
        ledger_.finish_frame(header.frame_id);
        if (record && !sink.frame_complete(std::move(*record))) ++counters_.frames_lost;
    }
    return strikes;
}

// Asks once for the missing shards of a block. A refusal by the gate leaves `repair_count` and
// `repair_at` untouched, so a later check can try again without having used up an attempt.
bool FecReceiver::request_repair(FrameRecord& record, std::uint8_t block, Instant now, FecEventSink& sink) {
    if (!request_send_gate_.admit(now)) {
        (void)request_send_gate_.report_due(now);  // asked, as every refusal is, but nothing follows here
        return false;
    }
    BlockRecord& b = record.blocks[block];
    const auto received = static_cast<std::uint32_t>(std::min<std::size_t>(b.received.count(), 255));
    if (b.repair_count < 255) ++b.repair_count;
    b.repair_at = now;
    ++counters_.repair_requests;
    // These are the limits the responder accepts. Beyond them nothing is sent, but the attempt
    // still counts, so the block moves on towards being given up.
    if (block < 4 && received < 218) {
        sink.send_repair_request(encode_repair_request(record.frame_id, block, static_cast<std::uint8_t>(received)));
    }
    return true;
}

FrameCheck FecReceiver::check_frames(Instant now, std::optional<Duration> frame_timeout, Duration rtt,
                                     FecEventSink& sink) {
    FrameCheck check;
    // With an RTT of 40 ms, an answer is expected within 60 ms and a new request waits 70 ms.
    const Duration answer_time = saturating_sum(rtt, milliseconds(20));
    const Duration retry_time = saturating_sum(rtt + rtt / 4, milliseconds(20));
    const auto after = [&](Instant at, Duration d) { return saturating_add(at, d); };
    // Read before the loop, so a check that gives up the last record still schedules one more,
    // which then finds nothing and stops the timer.
    const bool any_filled = reassembly_.filled() > 0;

    for (auto& slot : reassembly_.slots()) {
        if (!slot) continue;
        FrameRecord& record = *slot;
        // Copied because `give_up_frame` drops the record that holds it.
        const std::uint32_t frame_id = record.frame_id;
        // Without a frame timeout the deadline does not end the frame here, but it still limits
        // repair requests through `too_late`.
        if (frame_timeout && record.deadline && now >= *record.deadline) {
            give_up_frame(frame_id, FrameLostReason::DeadlinePassed, false, check.strikes, sink);
            continue;
        }
        const auto too_late = [&] { return record.deadline && after(now, answer_time) > *record.deadline; };
        bool give_up = false;
        for (std::uint8_t b = 0; b < std::min<std::uint8_t>(record.block_count, 4); ++b) {
            BlockRecord& block = record.blocks[b];
            if (block.complete) continue;
            // A block already asked for skips the stall test and only waits for its answer. At 40
            // ms RTT, requests at 0, 70 and 140 ms lead to giving up at 210 ms at the earliest.
            if (block.repair_at) {
                if (now < after(*block.repair_at, retry_time)) continue;
                if (block.repair_count >= kMaxRepairRequests || too_late()) {
                    give_up = true;
                    continue;
                }
                request_repair(record, b, now, sink);
                continue;
            }
            // A block without any shard yet is timed from the creation of its record.
            const Instant t0 = block.first_shard_at.value_or(record.created_at);
            if (now < after(t0, milliseconds(25))) continue;
            bool stalled = false;
            if (block.overtaken_at && now >= after(*block.overtaken_at, milliseconds(5))) {
                stalled = true;
            } else {
                // The quiet time adapts to the frame's own pace. Eleven shards have ten gaps: a
                // sum of 20 ms and a longest gap of 5 ms give max(15, 8, 10) = 15 ms. The minimum
                // of one gap avoids a division by zero.
                const std::uint32_t gaps = record.shard_count > 1 ? record.shard_count - 1 : 1;
                const Duration quiet = std::max({record.max_gap * 3, (record.sum_gap / gaps) * 4, Duration(milliseconds(10))});
                stalled = now >= after(record.last_shard_at, quiet);
            }
            if (!stalled) continue;
            // When an answer would come too late, the frame is kept while its shards still trickle
            // in, and given up only after `retry_time` without one.
            if (!too_late()) {
                request_repair(record, b, now, sink);
            } else if (now >= after(record.last_shard_at, retry_time)) {
                give_up = true;
            }
        }
        // Waits until the block loop is done, because the loop still reads the record.
        if (give_up) give_up_frame(frame_id, FrameLostReason::RepairFailed, false, check.strikes, sink);
    }
    if (any_filled) check.next_check = after(now, kFrameCheckPeriod);
    return check;
}

// The window only moves forward: 10 followed by 7 leaves it at 10.
void FecReceiver::advance_window(std::uint32_t delivered) {
    delivered_max_ = std::max(delivered_max_.value_or(delivered), delivered);
    ledger_.advance_window(*delivered_max_);
    reassembly_.drop_up_to(*delivered_max_);
}

// Forgetting `delivered_max_` lets a new stream start again at low frame ids. The budgets are
// kept, so changing streams does not renew them.
void FecReceiver::clear() {
    ledger_.clear();
    reassembly_.clear();
    delivered_max_.reset();
}

// The same identity keeps the receive state even if the tag changes between set values;
// `new_stream` is true whenever the new setting is not Unset.
StreamChange decide_stream_change(FecStreamSetting old_setting, FecStreamSetting new_setting) noexcept {
    const bool old_set = old_setting.tag != FecStreamTag::Unset;
    const bool new_set = new_setting.tag != FecStreamTag::Unset;
    if (!old_set && !new_set) return {false, false};
    if (!old_set) return {true, true};
    if (!new_set) return {true, false};
    if (old_setting.identity == new_setting.identity) return {false, true};
    return {true, true};
}

}  // namespace qm::transport::fec
