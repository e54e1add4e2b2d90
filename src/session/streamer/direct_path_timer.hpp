#pragma once
// Decides when media may flow to a connection: only once its direct path has settled, and whether it has
// run through a relay server for too long.
//
// Verdicts: 1 media accepted (Direct); 0 not yet (Relayed, or settling after a short relay phase that
// followed a direct phase); 2 relayed too long (RelayedTooLong, or settling after such a phase).

#include <cstdint>

namespace qm::session::streamer {

struct PathTimerLimits {
    std::uint64_t relay_only_limit_us{0};
    std::uint64_t direct_settle_us{0};
};

class DirectPathTimer {
public:
    enum class State : std::uint8_t { Relayed, RelayedTooLong, SettlingAfterLongRelay, SettlingAfterShortRelay, Direct };

    DirectPathTimer() = default;
    // Relayed since `now_us`.
    DirectPathTimer(std::uint64_t now_us, PathTimerLimits limits) noexcept;

    void update(std::uint64_t now_us, bool relay_only) noexcept;
    // The verdict as the timer would stand at `now_us`; the timer itself is not changed.
    std::uint8_t verdict(std::uint64_t now_us) const noexcept;

    State state() const noexcept { return state_; }
    bool relay_only() const noexcept { return relay_only_; }

private:
    void advance(std::uint64_t now_us) noexcept;

    State state_{State::Relayed};
    std::uint64_t since_a_{0};
    std::uint64_t since_b_{0};
    PathTimerLimits limits_{};
    bool relay_only_{true};
    bool reached_direct_{false};
};

}  // namespace qm::session::streamer
