#pragma once
// The error-correction state of one media link, with its locks, for the link to embed:
// - send half: `send_params` (FEC wanted, loss) and the sent-frame history with the repair responder;
// - receive half: the stream setting, the ledger and frame records (one lock), and the decoder (its own).
//
// Locks: the stream setting, the send parameters, the receive state, the sent-frame history and the decoder
// each have their own mutex; no call holds two at once, none is held across a wait, and the sinks and the
// connection handed in are called under the receive or history lock, so they must never wait. Strikes are
// returned to the caller to record after the lock is released.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "transport/fec/receive.hpp"
#include "transport/fec/rebuild.hpp"
#include "transport/fec/repair.hpp"
#include "transport/fec/send.hpp"

namespace qm::transport::fec {

struct SendParams {
    std::uint16_t fec_enabled{0};
    std::uint16_t loss_per_mille{0};
};

struct SendParamsAnswer {
    std::uint16_t usable{0};
    std::uint16_t loss_per_mille{0};
    friend bool operator==(const SendParamsAnswer&, const SendParamsAnswer&) = default;
};

// The gates a link owns for error correction.
struct FecLinkGates {
    AdmitGate& request_send_gate;  // repair requests this side sends (receiving side)
    AdmitGate& request_gate;       // repair requests answered, first gate (serving side)
    AdmitGate& repair_gate;        // and second gate
};

// Where the stream setting lives: on a media link, the link's own field, so that the datagram path and this
// state read one value. `exchange` stores a new setting and answers the old one in one step.
class FecStreamCell {
  public:
    virtual ~FecStreamCell() = default;
    virtual FecStreamSetting load() const = 0;
    virtual FecStreamSetting exchange(FecStreamSetting setting) = 0;
};

// A cell of its own, for state that stands without a link (tests, benchmarks).
class OwnFecStreamCell final : public FecStreamCell {
  public:
    FecStreamSetting load() const override {
        std::lock_guard lock(mutex_);
        return setting_;
    }
    FecStreamSetting exchange(FecStreamSetting setting) override {
        std::lock_guard lock(mutex_);
        return std::exchange(setting_, setting);
    }

  private:
    mutable std::mutex mutex_;
    FecStreamSetting setting_;
};

class FecLink {
  public:
    // `stream` must outlive this state; without one it keeps a cell of its own.
    FecLink(Instant created_at, bool accepted_link, FecLinkGates gates, FecStreamCell* stream = nullptr);

    // update_link_send_params: stores the parameters, ages the history, and answers whether frames may go
    // to this link as datagrams, given the connection's current largest datagram.
    SendParamsAnswer update_send_params(std::uint16_t fec_enabled, std::uint16_t loss_per_mille,
                                        std::optional<std::size_t> max_datagram_size, Instant now);
    // The sender's test before each frame, with the parameters stored last.
    SendParamsAnswer send_usable(std::optional<std::size_t> max_datagram_size) const;
    void record_sent_frame(const FecBlockPlan& plan, std::uint16_t loss_per_mille, Instant now);
    void note_shards_sent(Instant now, std::uint64_t bytes);
    // Frames that found the link usable but brought no plan, or one made for another frame (they went on
    // frame streams).
    void note_plan_mismatch() noexcept { plan_mismatches_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t plan_mismatches() const noexcept {
        return plan_mismatches_.load(std::memory_order_relaxed);
    }

    // reset_fec_link: a new setting; clears the receive state and the history when the stream changes, and
    // on a dialled link makes sure the decoder exists when a new stream turns error correction on.
    void reset(FecStreamSetting setting, Instant now);
    FecStreamSetting stream() const;

    // Receiving side, under the receive lock; each returns the strikes to record.
    std::uint32_t intake_shard(const proto::VideoShardHeader& header, std::span<const std::uint8_t> payload,
                               Instant now, std::optional<Duration> frame_timeout, FecEventSink& sink);
    FrameCheck check_frames(Instant now, std::optional<Duration> frame_timeout, Duration rtt, FecEventSink& sink);
    void advance_window(std::uint32_t delivered);
    // The frame intake's rebuild of a record it took, under the decoder lock.
    std::expected<SharedBuffer, RebuildRefusal> rebuild(FrameRecord record);
    bool has_decoder() const;
    // Whether a frame record is open, so that the frame check must run.
    bool has_open_frames() const;

    // Serving side: one tag-6 datagram.
    void answer_repair_request(std::span<const std::uint8_t> datagram, Instant now, RepairConnection& connection);

    FecReceiveCounters& receive_counters() noexcept { return receive_counters_; }
    FecRepairCounters& repair_counters() noexcept { return repair_counters_; }
    // For tests and diagnostics: the history's size under its lock.
    std::size_t sent_frames() const;

  private:
    const bool accepted_;
    std::unique_ptr<OwnFecStreamCell> own_stream_;
    FecStreamCell& stream_;
    mutable std::mutex params_lock_;
    SendParams params_;
    mutable std::mutex receive_lock_;
    FecReceiveCounters receive_counters_;
    FecReceiver receiver_;
    mutable std::mutex history_lock_;
    FecRepairCounters repair_counters_;
    SentFrameHistory history_;
    RepairResponder responder_;
    mutable std::mutex decoder_lock_;
    std::unique_ptr<ErasureCoder> decoder_;
    std::atomic<std::uint64_t> plan_mismatches_{0};
};

// The streamer's one encoder and send buffer pool, created the first time a link answers usable. A failed
// creation is remembered and not tried again: that streamer then sends every frame on frame streams.
class StreamerFecEncoder {
  public:
    // True when the encoder exists (now or already).
    bool ensure();
    // encode_frame_shards with this encoder and pool; none without an encoder.
    std::optional<FecBlockPlan> encode(std::span<const std::uint8_t> frame, std::uint32_t frame_id,
                                       std::span<const std::uint16_t> losses);
    const std::shared_ptr<BufferPool>& pool() const noexcept { return pool_; }

  private:
    std::unique_ptr<ErasureCoder> encoder_;
    std::shared_ptr<BufferPool> pool_;
    bool failed_{false};
};

}  // namespace qm::transport::fec
