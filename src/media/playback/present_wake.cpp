/*
 * Computes when to present next from due times and a minimum gap, keeping no state between calls.
 * `plan_wake` settles the target, `timer_action` compares that plan with the timer's current
 * deadline, and `present_gap_passed` tests the same saturating gap end.
 */
#include "media/playback/present_wake.hpp"

#include <algorithm>
#include <limits>

namespace qm::media {

namespace {

std::uint64_t after_gap(std::uint64_t last_present_us, std::uint32_t gap_us) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // A wrapped sum would look like a deadline long past, so it sticks at the maximum.
    return last_present_us > kMax - gap_us ? kMax : last_present_us + gap_us;
}

}  // namespace

std::uint32_t min_gap_us(std::size_t visible_tiles, std::uint32_t max_fps) {
    if (visible_tiles < 2) return 2000;
    if (max_fps == 0) return 8000;
    // From 251 up the division would fall below 2000; 144 gives 3472, while 60 gives 8333, cut to
    // 8000.
    if (max_fps >= 251) return 2000;
    return std::min<std::uint32_t>(1'000'000 / (2 * max_fps), 8000);
}

WakePlan plan_wake(std::optional<std::uint64_t> earliest_due_us, bool smooth, bool redraw,
                   std::uint64_t last_present_us, std::uint32_t gap_us, std::uint64_t now_us) {
    WakePlan plan;
    if (!earliest_due_us) {
        plan.work_due = redraw;
        return plan;
    }
    const std::uint64_t gap_end = after_gap(last_present_us, gap_us);
    plan.target_us = smooth ? *earliest_due_us : std::max(*earliest_due_us, gap_end);
    plan.work_due = plan.target_us <= now_us || redraw;
    plan.must_wait = plan.target_us > now_us;
    // With the last present at 10000, a gap of 8000 and a picture due at 12000, the target is
    // 18000, and no newly decoded picture could bring it forward. When the due time lies beyond
    // the gap, an earlier picture still could, so this stays 0.
    if (plan.must_wait && !smooth && plan.target_us == gap_end) plan.wake_after_us = plan.target_us;
    return plan;
}

TimerAction timer_action(bool armed, std::uint64_t armed_deadline_us, const WakePlan& plan) {
    if (plan.must_wait)
        return armed && armed_deadline_us == plan.target_us ? TimerAction::Keep : TimerAction::Arm;
    return armed ? TimerAction::Cancel : TimerAction::Keep;
}

bool present_gap_passed(bool smooth, bool redraw, std::uint64_t last_present_us, std::uint32_t gap_us,
                        std::uint64_t now_us) {
    return smooth || redraw || now_us >= after_gap(last_present_us, gap_us);
}

}  // namespace qm::media
