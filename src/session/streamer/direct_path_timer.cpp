/*
 * Tracks one path as a state machine driven by elapsed time and by reports of whether it is
 * relayed. An update first applies the time that has passed, then the new report; a verdict
 * applies the same time step to a copy. One stamp marks the start of the relay phase, the other
 * the start of settling.
 */
#include "session/streamer/direct_path_timer.hpp"

#include "session/rate/saturating.hpp"

namespace qm::session::streamer {

DirectPathTimer::DirectPathTimer(std::uint64_t now_us, PathTimerLimits limits) noexcept
    : since_a_(now_us), limits_(limits) {}

void DirectPathTimer::advance(std::uint64_t now_us) noexcept {
    switch (state_) {
        case State::Relayed:
            if (elapsed_us(now_us, since_a_) >= limits_.relay_only_limit_us) state_ = State::RelayedTooLong;
            break;
        case State::SettlingAfterLongRelay:
        case State::SettlingAfterShortRelay:
            if (elapsed_us(now_us, since_b_) >= limits_.direct_settle_us) {
                state_ = State::Direct;
                reached_direct_ = true;
            }
            break;
        case State::RelayedTooLong:
        case State::Direct:
            break;
    }
}

void DirectPathTimer::update(std::uint64_t now_us, bool relay_only) noexcept {
    // Time goes first, so a relay limit that ran out since the last call counts before the path
    // changes. Otherwise a first direct report after a long relay phase would skip settling.
    advance(now_us);
    relay_only_ = relay_only;
    if (relay_only) {
        switch (state_) {
            case State::Direct:
                state_ = State::Relayed;
                since_a_ = now_us;
                break;
            case State::SettlingAfterLongRelay:
                state_ = State::RelayedTooLong;
                break;
            case State::SettlingAfterShortRelay:
                // The relay stamp still dates from before the short direct spell, so that spell
                // does not restart the limit. With a 10 s limit and 3 s settling: relayed at 0 s,
                // direct at 8 s, relayed again at 10 s gives RelayedTooLong.
                state_ = elapsed_us(now_us, since_a_) >= limits_.relay_only_limit_us ? State::RelayedTooLong
                                                                                     : State::Relayed;
                break;
            case State::Relayed:
            case State::RelayedTooLong:
                break;
        }
        return;
    }
    switch (state_) {
        case State::Relayed:
            // The first direct path is accepted at once; settling applies only after an earlier
            // direct phase or a relay phase past the limit.
            if (reached_direct_) {
                state_ = State::SettlingAfterShortRelay;
                since_b_ = now_us;
            } else {
                state_ = State::Direct;
                reached_direct_ = true;
            }
            break;
        case State::RelayedTooLong:
            state_ = State::SettlingAfterLongRelay;
            since_b_ = now_us;
            break;
        default:
            break;
    }
}

std::uint8_t DirectPathTimer::verdict(std::uint64_t now_us) const noexcept {
    DirectPathTimer probe = *this;
    probe.advance(now_us);
    switch (probe.state_) {
        case State::Direct: return 1;
        case State::Relayed:
        case State::SettlingAfterShortRelay: return 0;
        case State::RelayedTooLong:
        case State::SettlingAfterLongRelay: return 2;
    }
    return 0;
}

}  // namespace qm::session::streamer
