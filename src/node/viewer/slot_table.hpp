#pragma once
// A watch's frame slot table: whole verified frames held until they can go to the tile's decoder in
// frame-number order, at a time that absorbs the arrival jitter (the playout delay). It decides when a
// missing frame is given up, drops what can no longer be decoded, and releases due frames to the stage.
//
// Guarantees:
// - At most 64 frames and 25,165,824 payload bytes (header included) are held; the frame that would break
//   either bound evicts the lowest-numbered older frame (never the expected one) or is itself dropped.
// - Frames reach the sink in strictly increasing frame-number order, at most 8 per release call; the rest
//   are due again 4 ms later through `second_deadline`.
// - A frame numbered below the expected one never reaches the sink (counted late).
// - Counters saturate. Nothing here allocates per frame; payloads move to the sink without copying.
// Times: instants are the runtime clock's; the microsecond times of a frame are watch times, which share
// their origin with the stage clock, so they go to the sink unchanged.

#include <array>
#include <cstdint>
#include <optional>

#include "node/viewer/playout_delay.hpp"
#include "rt/clock.hpp"
#include "transport/frames/frame_pool.hpp"

namespace qm::node::viewer {

inline constexpr std::size_t kFrameSlots = 64;
inline constexpr std::uint64_t kHeldBytesLimit = 25'165'824;
inline constexpr std::size_t kFrameHeaderSize = 92;
// A key frame carries bit 1 of the header flags (the writer sets bits 1 and 2 together).
inline constexpr std::uint32_t kKeyFrameFlag = 0x2;

// A verified frame as the connection loop hands it over.
struct HeldFrameInput {
    transport::FrameView bytes;  // the 92-byte header, then the payload
    std::uint64_t capture_time_us{0};
    std::uint64_t first_arrival_us{0};
    std::uint64_t last_arrival_us{0};
    std::uint32_t number{0};
    std::uint32_t flags{0};
    std::uint8_t sample_kind{0};     // the frame event's three-valued byte; 2 takes no jitter sample
    std::uint8_t over_datagrams{0};  // 1 when rebuilt from error-correction shards
};

// What the stage gets: the payload after the header and the three stage-clock times.
struct ReleasedAccessUnit {
    transport::FrameView payload;
    std::uint64_t capture_time_us{0};
    std::uint64_t first_arrival_us{0};
    std::uint64_t last_arrival_us{0};
    std::uint32_t number{0};
    std::uint32_t flags{0};
};

enum class SubmitAnswer : std::uint8_t { Accepted, QueueFull, Refused };

// The assigned tile of the stage. No sink: no tile is assigned, and nothing is released.
class AccessUnitSink {
  public:
    virtual ~AccessUnitSink() = default;
    virtual SubmitAnswer submit(ReleasedAccessUnit unit) = 0;
};

struct SlotTableCounters {
    std::uint64_t frames_late{0};
    std::uint64_t frames_dropped{0};
    std::uint64_t stage_refusals{0};
    std::uint64_t released_from_shards{0};  // released frames that came as error-correction shards
    std::uint64_t statistics_resets{0};     // playout statistics emptied on the move to shards
    friend bool operator==(const SlotTableCounters&, const SlotTableCounters&) = default;
};

class FrameSlotTable {
  public:
    FrameSlotTable() = default;

    // Inserts a frame (or counts it late or dropped), then runs `release_due_frames`.
    void accept_frame(HeldFrameInput frame, rt::Instant now, AccessUnitSink* tile);
    void release_due_frames(rt::Instant now, AccessUnitSink* tile);
    // When `expire_step` must run: none without a gap; 100 ms after the gap began until the first extension,
    // then the earlier of the completion limit and 25 ms after the last extension.
    std::optional<rt::Instant> next_frame_deadline() const;
    // Decides a pending gap once its deadline has passed; `progress` grows while data still arrives.
    void expire_step(rt::Instant now, std::uint64_t progress);
    std::optional<std::uint32_t> oldest_pending_frame() const;
    void expire_frames_before(std::uint32_t number);
    // Empties the table without counting; the spread minima, the playout delay and the counters stay.
    void reset_frame_slots();

    // The connection loop's view.
    std::optional<rt::Instant> second_deadline() const { return second_deadline_; }
    bool has_gap_without_progress() const { return gap_start_ && !gap_progress_; }
    void set_gap_progress(std::uint64_t progress) { gap_progress_ = progress; }
    void set_limits(rt::Duration completion, rt::Duration wait) {
        completion_limit_ = completion;
        wait_limit_ = wait;
    }
    // The smaller of the current and previous spread minima that exist, in µs.
    std::optional<std::int64_t> spread_minimum() const;
    // The last frame released or skipped, cleared by the call.
    std::optional<std::uint32_t> take_last_released() { return std::exchange(last_released_, std::nullopt); }

    PlayoutDelay& playout() { return playout_; }
    const PlayoutDelay& playout() const { return playout_; }
    const SlotTableCounters& counters() const { return counters_; }
    std::optional<std::uint32_t> expected_frame() const { return expected_; }
    std::size_t held_frames() const;
    std::uint64_t held_bytes() const { return held_bytes_; }
    std::optional<rt::Instant> gap_start() const { return gap_start_; }

  private:
    struct Slot {
        std::optional<rt::Instant> arrival;
        rt::Duration lateness{};
        transport::FrameView bytes;
        std::uint64_t capture_time_us{0};
        std::uint64_t first_arrival_us{0};
        std::uint64_t last_arrival_us{0};
        std::uint32_t number{0};
        std::uint32_t flags{0};
        std::int64_t spread_us{0};
        bool slow{false};
        std::uint8_t over_datagrams{0};
        std::uint8_t no_sample{0};
    };

    Slot* find(std::uint32_t number);
    Slot* free_slot();
    void free(Slot& slot);
    void drop(Slot& slot);
    void clear_gap();
    std::int64_t note_spread(std::int64_t spread_us, rt::Instant now);

    std::array<Slot, kFrameSlots> slots_{};
    std::uint64_t held_bytes_{0};
    std::optional<std::uint64_t> gap_progress_;
    std::optional<std::int64_t> spread_min_current_;
    std::optional<std::int64_t> spread_min_previous_;
    std::optional<rt::Instant> spread_window_start_;
    PlayoutDelay playout_;
    std::optional<std::uint32_t> expected_;
    std::optional<std::uint32_t> last_released_;
    rt::Duration completion_limit_{std::chrono::milliseconds(300)};
    rt::Duration wait_limit_{std::chrono::milliseconds(100)};
    std::optional<rt::Instant> gap_start_;
    std::optional<rt::Instant> last_release_reference_;
    std::optional<rt::Instant> second_deadline_;
    std::uint64_t extension_progress_{0};
    std::optional<rt::Instant> extension_at_;
    std::uint8_t last_datagram_flag_{2};
    SlotTableCounters counters_;
};

}  // namespace qm::node::viewer
