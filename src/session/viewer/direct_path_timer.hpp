#pragma once
// Whether the media path of a watch has settled: media is accepted only over a direct path, and a path that
// came back after a short relay phase must stay direct for a while before it counts again.
//
// Guarantees: times are microseconds of the session clock; a stamp in the future counts as no time elapsed;
// verdict_at never changes the timer.

#include <cstdint>

namespace qm::session::viewer {

enum class PathPhase : std::uint8_t {
    Relayed,                  // relay only since since_a
    RelayedTooLong,           // relay only for at least the relay-only limit
    SettlingAfterLongRelay,   // direct again since since_b, after a long relay phase
    SettlingAfterShortRelay,  // direct again since since_b, after a short relay phase that followed a direct
                              // one
    Direct,
};

// What the path allows now.
enum class PathVerdict : std::uint8_t {
    Pending = 0,    // not settled yet
    Accept = 1,     // media accepted
    RelayOnly = 2,  // no usable direct path
};

class DirectPathTimer {
  public:
    // Starts relay-only at `now`; apply the connection's real path with update().
    DirectPathTimer(std::uint64_t now, std::uint64_t relay_only_limit_us,
                    std::uint64_t direct_settle_us) noexcept
        : since_a_(now), relay_only_limit_(relay_only_limit_us), direct_settle_(direct_settle_us) {}

    void update(std::uint64_t now, bool relay_only) noexcept;
    PathVerdict verdict_at(std::uint64_t now) const noexcept;

    PathPhase phase() const noexcept { return phase_; }
    bool reached_direct() const noexcept { return reached_direct_; }

  private:
    void advance(std::uint64_t now) noexcept;
    void enter_direct() noexcept;

    PathPhase phase_{PathPhase::Relayed};
    std::uint64_t since_a_{0};
    std::uint64_t since_b_{0};
    std::uint64_t relay_only_limit_;
    std::uint64_t direct_settle_;
    bool relay_only_{true};
    bool reached_direct_{false};
};

}  // namespace qm::session::viewer
