#pragma once
// The viewer's estimate of the streamer's clock from ping and pong round trips.
//
// Guarantees: fixed size (four pings in flight); a pong counts only when it answers a ping still in flight
// with the same id and send time, and only once; samples with impossible times (above 2^53, a departure
// before the arrival, a negative round trip, an overflowing offset) change nothing. A held estimate stays
// while it is younger than 10 s and has a smaller round trip than the new sample.

#include <array>
#include <cstdint>
#include <optional>

namespace qm::session::viewer {

struct ClockSample {
    std::int64_t offset_us{0};  // local clock minus streamer clock
    std::uint64_t rtt_us{0};
    std::uint64_t estimated_at{0};
    friend bool operator==(const ClockSample&, const ClockSample&) = default;
};

class ClockEstimate {
  public:
    static constexpr std::size_t kPendingPings = 4;
    static constexpr std::uint64_t kFreshUs = 10'000'000;

    // Remembers a ping sent at `sent_at` in the next of the four places (the oldest is forgotten).
    void remember_ping(std::uint64_t sent_at, std::uint32_t id) noexcept;

    // A pong: t1 our send time, t2 the streamer's receive time, t3 its send time, t4 = now. True when the
    // sample was used (matched and sane), whether or not it replaced the estimate.
    bool on_pong(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint32_t id,
                 std::uint64_t now) noexcept;

    const std::optional<ClockSample>& estimate() const noexcept { return estimate_; }

    // The streamer's clock now, by this estimate: none without one, or when it would be negative.
    std::optional<std::uint64_t> streamer_now(std::uint64_t local_now) const noexcept;

  private:
    struct Pending {
        bool present{false};
        std::uint64_t sent_at{0};
        std::uint32_t id{0};
    };
    std::array<Pending, kPendingPings> pending_{};
    std::size_t next_{0};
    std::optional<ClockSample> estimate_;
};

}  // namespace qm::session::viewer
