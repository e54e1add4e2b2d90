#pragma once
// The receiving side of error-corrected frames: shards filed into the ledger and the frame records, blocks
// and frames completed, stalled blocks asked for again, and frames given up when they cannot be completed
// in time. Everything runs in the link's datagram receive task under its FEC receive lock; what must leave
// the lock (complete frames, lost-frame notices, repair request datagrams) goes to the caller's sink, which
// never waits.
//
// Guarantees:
// - Per-second budgets bound the work one peer can cause: 16 evictions, 10,000 shard units of rebuild work
//   (k + m per block that needs one) and 510 complete frames; over a budget a frame is given up, and the
//   first refusal of a window is one strike.
// - A block is asked for again at most three times, retry_time (1.25 x RTT + 20 ms) apart, never in the
//   first 25 ms after its first shard, never when the answer (RTT + 20 ms) would come after the frame's
//   deadline, and only through the request gate.
// - A contradiction strikes once per (frame, block); duplicate, stale, too-far and unplaceable shards are
//   only counted.
// - The frame check runs every 5 ms while a frame is incomplete and not at all otherwise.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/video_shard.hpp"
#include "transport/fec/admit_gate.hpp"
#include "transport/fec/budget.hpp"
#include "transport/fec/fec_time.hpp"
#include "transport/fec/frame_record.hpp"
#include "transport/fec/shard_ledger.hpp"
#include "transport/fec/stream_setting.hpp"

namespace qm::transport::fec {

enum class FrameLostReason : std::uint8_t {
    RepairFailed = 0,
    Evicted = 1,
    NotRebuilt = 2,
    NotValid = 3,
    OverBudget = 4,
    DeadlinePassed = 5,
};

inline constexpr std::uint8_t kRepairRequestTag = 6;
inline constexpr std::size_t kRepairRequestSize = 7;
using RepairRequest = std::array<std::uint8_t, kRepairRequestSize>;

RepairRequest encode_repair_request(std::uint32_t frame_id, std::uint8_t block, std::uint8_t received) noexcept;

// The link counters this side raises.
struct FecReceiveCounters {
    std::atomic<std::uint64_t> blocks_completed{0};
    std::atomic<std::uint64_t> blocks_recovered{0};
    std::atomic<std::uint64_t> blocks_repaired{0};
    std::atomic<std::uint64_t> repair_requests{0};
    std::atomic<std::uint64_t> frames_lost{0};
    std::atomic<std::uint64_t> frames_evicted{0};
    std::atomic<std::uint64_t> unexpected_datagrams{0};
    std::atomic<std::uint64_t> budget_refusals{0};
    std::atomic<std::uint64_t> ignored_datagrams{0};
};

// Where the receive state's results go; none of these may wait.
class FecEventSink {
  public:
    virtual ~FecEventSink() = default;
    // A complete frame for the frame intake; false when it could not be handed on (it is then dropped).
    virtual bool frame_complete(FrameRecord record) = 0;
    virtual void frame_lost(std::uint32_t frame_id, FrameLostReason reason) = 0;
    virtual void send_repair_request(const RepairRequest& request) = 0;
};

struct FrameCheck {
    std::optional<Instant> next_check;
    std::uint32_t strikes{0};
};

inline constexpr Duration kDefaultFrameDeadline = std::chrono::milliseconds(600);
inline constexpr Duration kFrameCheckPeriod = std::chrono::milliseconds(5);

class FecReceiver {
  public:
    FecReceiver(Instant created_at, AdmitGate& request_send_gate, FecReceiveCounters& counters);

    // One accepted VideoShard (header decoded, payload after the 16-byte header); the strikes it earned.
    std::uint32_t intake_shard(const proto::VideoShardHeader& header, std::span<const std::uint8_t> payload,
                               Instant now, std::optional<Duration> frame_timeout, FecEventSink& sink);
    // The frame check; rtt is the selected path's round-trip time (zero when none).
    FrameCheck check_frames(Instant now, std::optional<Duration> frame_timeout, Duration rtt, FecEventSink& sink);
    // After the viewer delivered (or gave up) `delivered`: later shards of it and of older frames are stale.
    void advance_window(std::uint32_t delivered);
    // A new stream: the ledger, the window and every record start afresh.
    void clear();

    ShardLedger& ledger() noexcept { return ledger_; }
    Reassembly& reassembly() noexcept { return reassembly_; }
    const Reassembly& reassembly() const noexcept { return reassembly_; }

  private:
    void give_up_frame(std::uint32_t frame_id, FrameLostReason reason, bool strike, std::uint32_t& strikes,
                       FecEventSink& sink);
    bool request_repair(FrameRecord& record, std::uint8_t block, Instant now, FecEventSink& sink);

    ShardLedger ledger_;
    Reassembly reassembly_;
    std::optional<std::uint32_t> delivered_max_;
    Budget eviction_budget_;
    Budget recovery_budget_;
    Budget frame_budget_;
    AdmitGate& request_send_gate_;
    FecReceiveCounters& counters_;
};

// What a change of the link's stream setting does to the receive state.
using transport::FecStreamSetting;
using transport::FecStreamTag;
struct StreamChange {
    bool clear{false};
    bool new_stream{false};
};
StreamChange decide_stream_change(FecStreamSetting old_setting, FecStreamSetting new_setting) noexcept;

}  // namespace qm::transport::fec
