#pragma once
// The counters of one media link.
//
// - `LinkCounters`: fifteen u64 counters shared (by reference count) between the link, its error-correction
//   state and its datagram path. Raised with atomic adds by any task of the link; read whole into path
//   statistics snapshots. Indexed by `LinkCounter`.
// - `LinkEventCounts`: eight u64 counters of frame-stream and datagram events, in snapshot order.
// - `LinkAnomalies`: four u32 counters of peer misbehaviour that holders watch through the link's anomaly
//   channel; each stops at the u32 maximum instead of wrapping.
// All counters are relaxed atomics: they order nothing, they only count.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::transport {

enum class LinkCounter : std::size_t {
    blocks_completed = 0,  // receiving side: blocks completed; serving side: blocks sent as shards
    blocks_recovered = 1,
    blocks_repaired = 2,
    repair_requests = 3,
    repair_refusals = 4,
    frames_lost = 5,
    frames_evicted = 6,
    unexpected_datagrams = 7,
    budget_refusals = 8,
    unused_9 = 9,     // raised by nothing; kept so that snapshots keep their positions
    shards_late = 10,  // serving side: shards its sender dropped at their frame's deadline
    shard_bytes = 11,
    frame_bytes = 12,
    repair_bytes = 13,
    ignored_datagrams = 14,
};

inline constexpr std::size_t kLinkCounterCount = 15;

// N relaxed atomic u64 counters indexed by the enumeration `Index`.
template <typename Index, std::size_t N>
class CounterBlock {
  public:
    void add(Index which, std::uint64_t n = 1) noexcept {
        values_[static_cast<std::size_t>(which)].fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t get(Index which) const noexcept {
        return values_[static_cast<std::size_t>(which)].load(std::memory_order_relaxed);
    }
    std::array<std::uint64_t, N> copy() const noexcept {
        std::array<std::uint64_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
        return out;
    }

  private:
    std::array<std::atomic<std::uint64_t>, N> values_{};
};

using LinkCounters = CounterBlock<LinkCounter, kLinkCounterCount>;

enum class LinkEvent : std::size_t {
    frames_received = 0,
    frames_reset = 1,
    frames_timed_out = 2,
    frames_malformed = 3,
    frames_version_mismatch = 4,
    frame_streams_abandoned = 5,
    datagram_evictions = 6,
    dropped_before_auth = 7,
};

inline constexpr std::size_t kLinkEventCount = 8;

using LinkEventCounts = CounterBlock<LinkEvent, kLinkEventCount>;

enum class LinkAnomalyKind : std::uint8_t {
    ControlRate = 0,
    DatagramRate = 1,
    OversizeDatagram = 2,
    UnexpectedDatagram = 3,
};

inline constexpr std::size_t kLinkAnomalyKinds = 4;

// A plain value: the anomaly channel replaces it whole.
struct LinkAnomalies {
    std::array<std::uint32_t, kLinkAnomalyKinds> counts{};
    std::uint32_t operator[](LinkAnomalyKind kind) const noexcept { return counts[static_cast<std::size_t>(kind)]; }
    // Adds one, staying at the maximum once there.
    void raise(LinkAnomalyKind kind) noexcept {
        auto& n = counts[static_cast<std::size_t>(kind)];
        if (n != UINT32_MAX) ++n;
    }
    friend bool operator==(const LinkAnomalies&, const LinkAnomalies&) = default;
};

}  // namespace qm::transport
