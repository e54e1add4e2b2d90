#pragma once
// The diagnostics ring: the last 2000 log lines of the process, oldest first, in memory only.
//
// Guarantees:
// - Room for exactly 2000 entries is reserved at creation and never grows; a push at capacity drops the
//   oldest entry first. Entries keep the order in which their pushes took the lock.
// - `push`, `snapshot` and `intern_target` are safe from any thread; the ring's lock is held only for one
//   removal and append, or for the copy of a snapshot. None of them fails (beyond what allocation throws
//   in `snapshot` and `intern_target`).
// - Targets are interned: an entry's target stays valid as long as the ring lives.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/log.hpp"

namespace qm::portable::diagnostics {

inline constexpr std::size_t kRingCapacity = 2000;

struct RingEntry {
    sys::LogLevel level;
    std::string text;         // one redacted line of at most 512 bytes
    std::string_view target;  // interned by the ring
    std::uint64_t ms;         // since the ring's installation, saturating
};

class DiagnosticsRing {
  public:
    DiagnosticsRing();

    // Appends `entry`, dropping the oldest when 2000 are held.
    void push(RingEntry entry) noexcept;

    // A copy of every entry, oldest first; the ring is left unchanged.
    std::vector<RingEntry> snapshot() const;

    // A view of `target` that lives as long as the ring.
    std::string_view intern_target(std::string_view target);

  private:
    mutable std::mutex mutex_;
    std::vector<RingEntry> slots_;  // kRingCapacity slots, used circularly
    std::size_t first_{0};
    std::size_t count_{0};

    std::mutex targets_mutex_;
    std::set<std::string, std::less<>> targets_;
};

}  // namespace qm::portable::diagnostics
