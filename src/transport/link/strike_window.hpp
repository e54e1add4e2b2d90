#pragma once
// The protocol violations a peer has committed on one link, and the rule that ends its connection:
// eleven strikes within ten seconds.
//
// - `record` adds to the running total (wrapping), wakes the one waiter of `notify`, and, unless the window
//   has been stopped, keeps the instants of the eleven most recent strikes; it answers true when eleven of
//   them lie within ten seconds (an instant exactly ten seconds old still counts). The caller closes.
// - `take_total` swaps the total with 0 for the one consumer that reports strikes onward.
// - `stop` is final: from then on strikes are only counted and announced, never judged.
// Thread-safe: the total and the flag are atomics; the instants sit under a short mutex held without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "rt/clock.hpp"
#include "rt/notify.hpp"

namespace qm::transport {

class StrikeWindow {
  public:
    static constexpr std::size_t kLimit = 11;
    static constexpr std::chrono::seconds kSpan{10};

    bool record(std::uint32_t count, rt::Instant now);

    std::uint32_t take_total() noexcept { return total_.exchange(0, std::memory_order_acq_rel); }
    std::uint32_t total() const noexcept { return total_.load(std::memory_order_acquire); }
    void stop() noexcept { stopped_.store(true, std::memory_order_release); }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // Woken once per `record`; a select source.
    rt::Notify& notify() noexcept { return notify_; }

  private:
    std::atomic<std::uint32_t> total_{0};
    std::atomic<bool> stopped_{false};
    rt::Notify notify_;
    std::mutex mutex_;
    std::deque<rt::Instant> recent_;
};

}  // namespace qm::transport
