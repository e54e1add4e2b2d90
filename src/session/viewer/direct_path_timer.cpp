/*
 * Decides from relay and direct phases whether media may be accepted. update records what the path
 * is now, advance applies the changes that time alone brings, and verdict_at answers for a given
 * moment. The phase and its two start stamps carry all history except whether a direct path was
 * ever reached.
 */
#include "session/viewer/direct_path_timer.hpp"

namespace qm::session::viewer {

namespace {

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) noexcept {
    return now > since ? now - since : 0;
}

}  // namespace

void DirectPathTimer::enter_direct() noexcept {
    phase_ = PathPhase::Direct;
    // Every arrival at a direct path counts, the first one included: a later relay phase, however short,
    // then has to settle again.
    reached_direct_ = true;
}

void DirectPathTimer::advance(std::uint64_t now) noexcept {
    switch (phase_) {
        case PathPhase::Relayed:
            if (elapsed(now, since_a_) >= relay_only_limit_) phase_ = PathPhase::RelayedTooLong;
            break;
        case PathPhase::SettlingAfterLongRelay:
        case PathPhase::SettlingAfterShortRelay:
            if (elapsed(now, since_b_) >= direct_settle_) enter_direct();
            break;
        case PathPhase::RelayedTooLong:
        case PathPhase::Direct:
            break;
    }
}

void DirectPathTimer::update(std::uint64_t now, bool relay_only) noexcept {
    // Time spent on the old path is credited first. If settling had already lasted long enough,
    // the path becomes Direct before a return to the relay starts a new phase.
    advance(now);
    relay_only_ = relay_only;
    if (relay_only) {
        switch (phase_) {
            case PathPhase::Direct:
                phase_ = PathPhase::Relayed;
                since_a_ = now;
                break;
            case PathPhase::SettlingAfterLongRelay:
                // A broken settling does not earn a fresh relay allowance.
                phase_ = PathPhase::RelayedTooLong;
                break;
            case PathPhase::SettlingAfterShortRelay:
                // The relay phase goes on from where it started.
                phase_ = elapsed(now, since_a_) >= relay_only_limit_ ? PathPhase::RelayedTooLong
                                                                     : PathPhase::Relayed;
                break;
            case PathPhase::Relayed:
            case PathPhase::RelayedTooLong:
                break;
        }
        return;
    }
    switch (phase_) {
        case PathPhase::Relayed:
            // The first direct path within the relay limit is accepted at once; later ones must
            // settle.
            if (reached_direct_) {
                phase_ = PathPhase::SettlingAfterShortRelay;
                since_b_ = now;
            } else {
                enter_direct();
            }
            break;
        case PathPhase::RelayedTooLong:
            phase_ = PathPhase::SettlingAfterLongRelay;
            since_b_ = now;
            break;
        // Repeated direct updates leave since_b_ alone, so they do not restart the settling.
        case PathPhase::SettlingAfterLongRelay:
        case PathPhase::SettlingAfterShortRelay:
        case PathPhase::Direct:
            break;
    }
}

PathVerdict DirectPathTimer::verdict_at(std::uint64_t now) const noexcept {
    // Works on a copy, so the verdict moves with time even without an update. With limits of 9 s
    // and 2 s, a relay phase from 0 is Pending at 8 s and RelayOnly at 9 s; direct from 10 s, it
    // turns to Accept at 12 s.
    DirectPathTimer later = *this;
    later.advance(now);
    switch (later.phase_) {
        case PathPhase::Direct:
            return PathVerdict::Accept;
        case PathPhase::Relayed:
        case PathPhase::SettlingAfterShortRelay:
            return PathVerdict::Pending;
        case PathPhase::RelayedTooLong:
        case PathPhase::SettlingAfterLongRelay:
            return PathVerdict::RelayOnly;
    }
    return PathVerdict::Pending;
}

}  // namespace qm::session::viewer
