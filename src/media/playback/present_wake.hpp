#pragma once
// When the presenter wakes next: the minimum gap between two presents, the target time of the next wake-up
// from the tiles' earliest due picture, whether work is due now or the presenter must wait (and so arms its
// timer), and the `wake_after` that spares it decoder wake-ups it would sleep through anyway. Pure: times
// are stage-clock microseconds passed in.
//
// Guarantees:
// - One visible tile presents at most every 2 ms; several coalesce into one present per half frame of the
//   fastest, never more than 8 ms apart for the gap's sake.
// - Outside smooth mode the target is never earlier than the last present plus the gap (saturating).
// - `wake_after` is non-zero only while the presenter waits out nothing but the gap.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::media {

// The gap for `visible_tiles` tiles that are not stopped and are visible, the fastest at `max_fps`.
[[nodiscard]] std::uint32_t min_gap_us(std::size_t visible_tiles, std::uint32_t max_fps);

struct WakePlan {
    bool work_due{false};
    bool must_wait{false};
    std::uint64_t target_us{0};      // meaningful when a tile has a queued picture
    std::uint64_t wake_after_us{0};  // 0: decoders wake the presenter at once
};

// `earliest_due_us` is the earliest due time of the front pictures of the tiles that are not stopped, or
// none when no such tile has a queued picture.
[[nodiscard]] WakePlan plan_wake(std::optional<std::uint64_t> earliest_due_us, bool smooth, bool redraw,
                                 std::uint64_t last_present_us, std::uint32_t gap_us, std::uint64_t now_us);

enum class TimerAction : std::uint8_t { Keep, Arm, Cancel };

// What becomes of the presenter's timer, armed or not for `armed_deadline_us`, under `plan`.
[[nodiscard]] TimerAction timer_action(bool armed, std::uint64_t armed_deadline_us, const WakePlan& plan);

// Whether a present may go out now: in smooth mode, or for a redraw, at once; else once the gap has passed.
[[nodiscard]] bool present_gap_passed(bool smooth, bool redraw, std::uint64_t last_present_us,
                                      std::uint32_t gap_us, std::uint64_t now_us);

}  // namespace qm::media
