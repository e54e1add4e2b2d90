#pragma once
// The system's cryptographic random source, behind an interface so that a failing source can be tested.

#include <cstdint>
#include <span>

namespace qm::proto {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills every byte or reports failure.
    virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

// getrandom(2) from the kernel's pool; fails instead of aborting when the kernel refuses.
class SystemRandom final : public RandomSource {
public:
    bool fill(std::span<std::uint8_t> out) noexcept override;
};

RandomSource& system_random() noexcept;

}  // namespace qm::proto
