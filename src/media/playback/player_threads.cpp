/*
 * Waits on one event through wait_any, where only Signalled yields true.
 */
#include "media/playback/player_threads.hpp"

namespace qm::media {

bool ThreadEvent::wait_for(rt::Duration limit) {
    WaitableEvent* events[] = {this};
    return wait_any(events, limit).outcome == WaitOutcome::Signalled;
}

}  // namespace qm::media
