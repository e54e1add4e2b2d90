#pragma once
// Counts a peer's faults and says when they come too thick: the 11th fault within 10 s.
//
// Guarantees: fixed size; a stamp in the future counts as no time elapsed (so it can only trip the limit
// earlier, never hide a burst).

#include <array>
#include <cstdint>

namespace qm::session::viewer {

class FaultLimiter {
  public:
    static constexpr std::size_t kLimit = 11;
    static constexpr std::uint64_t kWindowUs = 10'000'000;

    // Records a fault at `now`; true when this fault and the 10 before it all lie within the window.
    bool record(std::uint64_t now) noexcept {
        stamps_[next_] = now;
        next_ = (next_ + 1) % kLimit;
        if (filled_ < kLimit) ++filled_;
        if (total_ != UINT32_MAX) ++total_;
        if (filled_ < kLimit) return false;
        const std::uint64_t oldest = stamps_[next_];  // the slot written next holds the oldest of the 11
        return (now > oldest ? now - oldest : 0) < kWindowUs;
    }

    std::uint32_t total() const noexcept { return total_; }

  private:
    std::array<std::uint64_t, kLimit> stamps_{};
    std::size_t next_{0};
    std::size_t filled_{0};
    std::uint32_t total_{0};
};

}  // namespace qm::session::viewer
