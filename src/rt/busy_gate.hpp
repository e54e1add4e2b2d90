#pragma once
// A busy gate: keeps operations of one kind from overlapping and from starting again too soon.
//
// Guarantees:
// - `try_enter_busy_gate(gate, now)` refuses ("busy") while a hold of the gate exists, and while less than
//   the gate's minimum interval has passed since its last accepted start (a `now` earlier than that start
//   counts as no time passed). A refusal changes nothing, so refused attempts never postpone the next
//   accepted start; an accepted start records `now` and hands out the one hold.
// - Of two starts that race, exactly one gets the hold (the running mark is taken by an atomic exchange
//   under the gate's lock).
// - A hold is released when it is dropped, however its owner ends (completion, exception, a coroutine frame
//   destroyed unfinished), or by `release`: the running mark is cleared first, then the gate's reference is
//   dropped. Releasing takes no lock and may happen on any thread.
// - The gate's lock is held only inside `try_enter_busy_gate`; `is_busy` reads the running mark alone.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/clock.hpp"

namespace qm::rt {

struct BusyGate {
    explicit BusyGate(Duration interval) : min_interval(interval) {}
    const Duration min_interval;
    std::mutex mutex;
    std::optional<Instant> last_start;  // guarded by `mutex`
    std::atomic<bool> running{false};
};

// The gate's one refusal, the page's code "busy".
struct GateBusy {
    friend bool operator==(const GateBusy&, const GateBusy&) = default;
};
inline constexpr const char* kGateBusyCode = "busy";

class BusyGateHold {
  public:
    BusyGateHold() = default;
    explicit BusyGateHold(std::shared_ptr<BusyGate> gate) noexcept : gate_(std::move(gate)) {}
    BusyGateHold(BusyGateHold&& other) noexcept : gate_(std::move(other.gate_)) {}
    BusyGateHold& operator=(BusyGateHold&& other) noexcept {
        if (this != &other) {
            release();
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    BusyGateHold(const BusyGateHold&) = delete;
    BusyGateHold& operator=(const BusyGateHold&) = delete;
    ~BusyGateHold() { release(); }

    // Opens the gate again (subject to its minimum interval); later calls do nothing.
    void release() noexcept {
        if (!gate_) return;
        gate_->running.store(false, std::memory_order_release);
        gate_.reset();
    }
    bool holds() const noexcept { return gate_ != nullptr; }

  private:
    std::shared_ptr<BusyGate> gate_;
};

std::shared_ptr<BusyGate> new_busy_gate(std::chrono::seconds min_interval);

std::expected<BusyGateHold, GateBusy> try_enter_busy_gate(const std::shared_ptr<BusyGate>& gate, Instant now);

// Whether a hold of the gate exists now.
bool is_busy(const BusyGate& gate) noexcept;

}  // namespace qm::rt
