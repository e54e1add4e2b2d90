/*
 * Admits one operation at a time by testing the time since the last accepted start, then the
 * running mark, which the returned hold later clears without the lock.
 */
#include "rt/busy_gate.hpp"

namespace qm::rt {

std::shared_ptr<BusyGate> new_busy_gate(std::chrono::seconds min_interval) {
    return std::make_shared<BusyGate>(min_interval);
}

std::expected<BusyGateHold, GateBusy> try_enter_busy_gate(const std::shared_ptr<BusyGate>& gate,
                                                          Instant now) {
    std::lock_guard lock(gate->mutex);
    // Tested before the exchange: a refusal after it would leave the mark set with no hold to
    // clear it.
    if (gate->last_start) {
        const Duration elapsed = now > *gate->last_start ? now - *gate->last_start : Duration::zero();
        if (elapsed < gate->min_interval) return std::unexpected(GateBusy{});
    }
    if (gate->running.exchange(true, std::memory_order_acq_rel)) return std::unexpected(GateBusy{});
    gate->last_start = now;
    return BusyGateHold(gate);
}

bool is_busy(const BusyGate& gate) noexcept {
    // Pairs with the release store in BusyGateHold::release, so reading that false also shows the
    // ended operation's earlier writes.
    return gate.running.load(std::memory_order_acquire);
}

}  // namespace qm::rt
