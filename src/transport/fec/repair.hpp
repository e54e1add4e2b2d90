#pragma once
// The serving side's answers to repair requests: more shards of a block the receiver could not rebuild, from
// the sent-frame history, first parity shards it was not sent yet, then data shards again.
//
// Guarantees:
// - Two rate gates come first (the first one's refusals are reported as an anomaly at most once a second);
//   a request must be exactly 7 bytes with tag 6, a block below 4 and a count below 218.
// - At most three answers per block; an answer sends at most k - received + 1 shards.
// - Repair bytes stay within 25 % of the shard bytes sent in the last second, except for one answer per
//   5 seconds that may go over it (so a quiet link can still be repaired).
// - An answer stops at the first shard the connection's free datagram space cannot take, or that fails to
//   send; nothing is counted for what was not sent.
// - It never strikes and never closes: its complaints are counters and the UnexpectedDatagram anomaly.

#include <cstdint>
#include <optional>
#include <span>

#include "transport/buffers/shared_buffer.hpp"
#include "transport/fec/admit_gate.hpp"
#include "transport/fec/byte_window.hpp"
#include "transport/fec/receive.hpp"
#include "transport/fec/send.hpp"

namespace qm::transport::fec {

struct FecRepairCounters {
    std::atomic<std::uint64_t> repair_requests{0};  // answered
    std::atomic<std::uint64_t> repair_refusals{0};
    std::atomic<std::uint64_t> unexpected_datagrams{0};
    std::atomic<std::uint64_t> ignored_datagrams{0};
    std::atomic<std::uint64_t> shard_bytes{0};
    std::atomic<std::uint64_t> repair_bytes{0};
    std::atomic<std::uint64_t> datagrams_sent{0};
    std::atomic<std::uint64_t> unexpected_anomalies{0};  // the link's UnexpectedDatagram anomaly
};

// The connection as the responder uses it.
class RepairConnection {
  public:
    virtual ~RepairConnection() = default;
    virtual std::size_t free_send_space() const = 0;  // the datagram send buffer's free bytes
    virtual bool send_datagram(SharedBuffer datagram) = 0;
};

class RepairResponder {
  public:
    RepairResponder(Instant created_at, AdmitGate& request_gate, AdmitGate& repair_gate, FecRepairCounters& counters);

    // One tag-6 datagram from the receiver; `stream` is the link's setting at that moment.
    void answer(std::span<const std::uint8_t> datagram, Instant now, FecStreamTag stream, SentFrameHistory& history,
                RepairConnection& connection);
    // The sender adds every shard datagram it sends here: the base of the repair budget.
    void note_shards_sent(Instant now, std::uint64_t bytes) { sent_window_.add(now, bytes); }

  private:
    void unexpected();
    void answer_block(SentFrame& entry, std::uint8_t block, std::uint8_t received, Instant now,
                      RepairConnection& connection);
    void handle_missing_frame(const SentFrameHistory& history, std::uint32_t frame_id, Instant now);

    AdmitGate& request_gate_;
    AdmitGate& repair_gate_;
    FecRepairCounters& counters_;
    ByteWindow sent_window_;
    ByteWindow repair_window_;
    std::optional<Instant> over_budget_at_;
};

}  // namespace qm::transport::fec
