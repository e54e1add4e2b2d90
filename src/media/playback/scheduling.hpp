#pragma once
// Picture scheduling for one tile: the presenter's queue of the tile's decoded pictures, its delay and
// jitter estimates, the due time of each picture, the choice at each present, and the counters published
// after it. Pure: times come in as stage-clock microseconds, nothing reads a clock.
//
// Two modes, switched for the whole stage: smooth (each picture is due at a time from a small jitter
// buffer, one to four frame periods above the lowest delay seen in the last two 2 s windows; the newest
// due picture is shown) and immediate (each picture is due when it was handed to the stage; the newest
// queued one is shown).
//
// Guarantees:
// - The queue never holds more than 8 pictures; a picture pushed out, or passed over at a choice, counts
//   as dropped. A picture of another device generation, or for a stopped tile, is released uncounted.
// - Media times must grow: up to 29 pictures in a row that do not grow are released; the 30th resets the
//   tile's timing and is accepted.
// - Depth rises at once (to what the jitter asks, or by one for the first of consecutive late pictures)
//   and falls by one only after 2 s of hand-over time of asking for less.
// - Releasing the pictures keeps the published dropped count (it moves into `carried_dropped`).

#include <array>
#include <cstdint>
#include <optional>

#include "media/encoder/percentile_ring.hpp"
#include "media/playback/tile_records.hpp"

namespace qm::media {

inline constexpr std::size_t kPictureQueueCapacity = 8;

struct QueuedPicture {
    DecodedPicture picture;
    std::uint64_t scheduled_us{0};
    std::uint64_t handover_us{0};
};

// What a present reports back.
enum class PresentOutcome : std::uint8_t { Presented, Skipped };

class TileSchedule {
  public:
    TileSchedule(std::uint16_t frame_rate, bool smooth);

    // One picture from the tile's decoder. `current_generation` is the presenter's device generation.
    void intake(DecodedPicture picture, std::uint64_t current_generation, bool stopped);
    // When the front picture is due (its scheduled time when smooth, else its hand-over time).
    std::optional<std::uint64_t> front_due_us() const;
    // The choice at a present: whether a new picture became `current` (the presenter redraws a visible
    // tile then).
    bool choose(std::uint64_t now_us);
    // The tile's pictures go (removal, stop, device rebuild, shut-down); its timing starts afresh when any
    // were queued. Emptying the picture channel and the view cache is the presenter's part.
    void release_pictures();
    // After a present: counts the new picture, samples the present latency, publishes the tile's counters.
    // Returns true exactly once, for the first sampled picture (the tile's FirstPicture event).
    bool after_present(PresentOutcome outcome, std::uint64_t last_present_us, TileVideoShared& shared);
    void set_smooth(bool smooth) noexcept { smooth_ = smooth; }

    const std::optional<DecodedPicture>& current() const noexcept { return current_; }
    std::size_t queued() const noexcept { return count_; }
    std::uint8_t depth() const noexcept { return depth_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t carried_dropped() const noexcept { return carried_dropped_; }
    std::int64_t jitter_us() const noexcept { return jitter16_ >> 4; }
    std::uint64_t frame_period_us() const noexcept { return frame_period_; }
    const QueuedPicture* queued_at(std::size_t index) const noexcept {
        return index < count_ ? &ring_[(head_ + index) % kPictureQueueCapacity] : nullptr;
    }

  private:
    void reset_timing();
    void pop_front();
    void drop_front_counted();

    std::uint16_t frame_rate_;
    std::optional<std::uint64_t> window_start_;
    std::optional<std::int64_t> window_min_;
    std::optional<std::int64_t> previous_min_;
    std::uint64_t window_{2'000'000};
    std::optional<std::int64_t> last_transit_;
    std::int64_t jitter16_{0};
    std::optional<std::uint64_t> decrease_timer_;
    std::optional<std::uint64_t> last_media_;
    std::uint64_t frame_period_;
    std::int64_t excess_{0};
    std::uint64_t dropped_{0};
    std::uint64_t carried_dropped_{0};
    std::uint32_t out_of_order_run_{0};
    bool smooth_;
    bool was_late_{false};
    std::uint8_t depth_{1};
    std::optional<DecodedPicture> current_;
    bool new_picture_{false};
    std::uint64_t presented_{0};
    PercentileRing latencies_;
    std::uint32_t samples_since_publish_{0};
    bool first_picture_reported_{false};
    std::array<QueuedPicture, kPictureQueueCapacity> ring_{};
    std::size_t head_{0};
    std::size_t count_{0};
};

}  // namespace qm::media
