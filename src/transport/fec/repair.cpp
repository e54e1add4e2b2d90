/*
 * Answers a peer's repair requests from the history of sent frames. A request passes the stream
 * setting, two gates and a format check before its frame is looked up; `answer_block` then picks
 * shards, charges their bytes against recent sending and sends them. The counters in each history
 * entry carry over between requests, so repeated requests for a block get different shards until
 * its parity and data run out.
 */
#include "transport/fec/repair.hpp"

#include <algorithm>

namespace qm::transport::fec {
namespace {

constexpr std::uint8_t kMaxAnswers = 3;
constexpr std::uint8_t kMaxReceivedCount = 218;
constexpr std::size_t kSendSpaceMargin = 32;
constexpr Duration kOverBudgetPause = std::chrono::seconds(5);
constexpr Duration kUnknownFrameGrace = std::chrono::seconds(5);

// Stays at 255, since wrapping to 0 would make the block look as if nothing had been sent again.
std::uint8_t saturating_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

}  // namespace

RepairResponder::RepairResponder(Instant created_at, AdmitGate& request_gate, AdmitGate& repair_gate,
                                 FecRepairCounters& counters)
    : request_gate_(request_gate),
      repair_gate_(repair_gate),
      counters_(counters),
      sent_window_(created_at),
      repair_window_(created_at) {}

void RepairResponder::unexpected() {
    ++counters_.unexpected_datagrams;
    ++counters_.unexpected_anomalies;
}

void RepairResponder::answer(std::span<const std::uint8_t> datagram, Instant now, FecStreamTag stream,
                             SentFrameHistory& history, RepairConnection& connection) {
    if (stream == FecStreamTag::Unset) {
        ++counters_.ignored_datagrams;
        return;
    }
    if (stream == FecStreamTag::Off) {
        unexpected();
        return;
    }
    // Both gates come before the format check, so malformed requests use up admissions too. A
    // refusal here is either complained about or counted as ignored, not both.
    if (!request_gate_.admit(now)) {
        if (request_gate_.report_due(now)) {
            unexpected();
        } else {
            ++counters_.ignored_datagrams;
        }
        return;
    }
    if (!repair_gate_.admit(now)) {
        (void)repair_gate_.report_due(now);
        ++counters_.ignored_datagrams;
        return;
    }
    // The size test comes first and guards the byte reads after it.
    if (datagram.size() != kRepairRequestSize || datagram[0] != kRepairRequestTag || datagram[5] >= 4 ||
        datagram[6] >= kMaxReceivedCount) {
        unexpected();
        return;
    }
    const std::uint32_t frame_id = (std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                   (std::uint32_t{datagram[3]} << 8) | datagram[4];
    // Purged first, so that a frame which has aged out is not answered.
    history.purge(now);
    if (SentFrame* entry = history.find(frame_id)) {
        answer_block(*entry, datagram[5], datagram[6], now, connection);
    } else {
        handle_missing_frame(history, frame_id, now);
    }
}

// An id up to the newest sent frame has merely left the history. A higher id is ignored during the
// first five seconds of the history and complained about after that.
void RepairResponder::handle_missing_frame(const SentFrameHistory& history, std::uint32_t frame_id, Instant now) {
    const auto newest = history.newest_sent_frame();
    if (newest && frame_id <= *newest) {
        ++counters_.ignored_datagrams;  // already left the history
        return;
    }
    if (now >= history.started_at() && now - history.started_at() >= kUnknownFrameGrace) {
        unexpected();
    } else {
        ++counters_.ignored_datagrams;
    }
}

void RepairResponder::answer_block(SentFrame& entry, std::uint8_t b, std::uint8_t c, Instant now,
                                   RepairConnection& connection) {
    const FecBlockPlan& plan = entry.plan;
    // The block number is tested before it is used as an index. A receiver holding k shards can
    // already rebuild, so a count of k or more is unexpected.
    if (b >= plan.block_count || entry.answered[b] >= kMaxAnswers || c >= plan.blocks[b].k) {
        unexpected();
        return;
    }
    // Counted before the budget is consulted, so a refused answer also uses up one of the three.
    ++entry.answered[b];
    const PlanBlock& block = plan.blocks[b];
    const std::uint32_t k = block.k;
    const std::uint32_t m = block.m;
    // Asks for one shard more than is missing, unused parity first. With k = 10, c = 7, m = 3 and
    // two parity shards sent, want is 4: parity index 12, then data shards 0 to 2.
    const std::uint32_t want = std::min<std::uint32_t>(k - c + 1, 255);
    const std::uint32_t used = std::min<std::uint32_t>(m, std::min<std::uint32_t>(entry.sent_parity[b] + entry.parity_repaired[b], 255));
    const std::uint32_t first_parity = std::min<std::uint32_t>(k + used, 255);
    const std::uint32_t parity = std::min(m - used, want);
    const std::uint32_t resent = entry.data_resent[b];
    const std::uint32_t data = std::min(k > resent ? k - resent : 0, want - parity);

    const bool last_block = b + 1u == plan.block_count;
    std::uint64_t size = plan.slot_size();
    if (last_block && k == 1) size = std::uint64_t{plan.last_len} + kShardSlotHeader;
    if ((k == 0 && m == 0) || (std::size_t{block.base} + 1) * plan.slot_size() > plan.datagrams.size()) size = 0;
    if (parity + data == 0) {
        ++counters_.repair_refusals;
        return;
    }

    // Both windows must be moved to the present before their sums are compared.
    sent_window_.advance(now);
    repair_window_.advance(now);
    const std::uint64_t cost = size * (parity + data);
    if (repair_window_.sum() + cost > sent_window_.sum() * 25 / 100) {
        // Repairs may take a quarter of the sent bytes: 400,000 sent allow 100,000. One answer
        // above that passes and starts a five-second pause, during which further answers over the
        // budget are refused; refusals do not extend it.
        if (over_budget_at_ && now >= *over_budget_at_ && now - *over_budget_at_ < kOverBudgetPause) {
            ++counters_.repair_refusals;
            return;
        }
        over_budget_at_ = now;
    }
    // The full cost is charged up front, even if sending stops early.
    repair_window_.add(now, cost);
    ++counters_.repair_requests;

    const auto send_one = [&](std::uint32_t index) {
        if (index >= k + m) return false;
        // The frame's last data shard goes out at its real length, without padding.
        const bool last_data = last_block && index + 1 == k;
        const std::size_t length = kShardSlotHeader + (last_data ? plan.last_len : plan.shard_len);
        const std::size_t offset = (std::size_t{block.base} + index) * plan.slot_size();
        if (offset + length > plan.datagrams.size()) return false;
        const std::size_t space = connection.free_send_space();
        // Testing the margin first keeps the unsigned subtraction from wrapping; 1,232 free bytes
        // allow a datagram of 1,200.
        if (space < kSendSpaceMargin || space - kSendSpaceMargin < length) return false;
        if (!connection.send_datagram(plan.datagrams.slice(offset, length))) return false;
        ++counters_.datagrams_sent;
        counters_.repair_bytes += length;
        counters_.shard_bytes += length;
        return true;
    };
    // The first failed send ends the whole answer, data included. Only sent shards raise the
    // entry's counters, so the next request resumes at the first unsent one.
    for (std::uint32_t i = 0; i < parity; ++i) {
        if (!send_one(first_parity + i)) return;
        entry.parity_repaired[b] = saturating_inc(entry.parity_repaired[b]);
    }
    for (std::uint32_t i = 0; i < data; ++i) {
        // `resent` was read before the loop, so raising the counter below does not skip shards.
        if (!send_one(resent + i)) return;
        entry.data_resent[b] = saturating_inc(entry.data_resent[b]);
    }
}

}  // namespace qm::transport::fec
