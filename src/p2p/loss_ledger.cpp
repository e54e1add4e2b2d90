#include "p2p/loss_ledger.hpp"

namespace qm::p2p {

bool LossLedger::congestion_event(std::uint64_t now_ns, std::uint64_t rtt_ns) {
    bool new_losses = lost_ > lost_at_last_check_;
    lost_at_last_check_ = lost_;
    if (!new_losses) return false;
    // Losses within a round trip of the event's start belong to the same window: the sender has not yet
    // seen the effect of its reduction.
    if (had_event_ && now_ns >= event_start_ns_ && now_ns - event_start_ns_ < rtt_ns) return false;
    had_event_ = true;
    event_start_ns_ = now_ns;
    ++events_;
    return true;
}

}  // namespace qm::p2p
