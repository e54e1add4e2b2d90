#pragma once
// Seeded draws for the impairment schedule. Each kind of decision (loss, burst state, jitter, reordering,
// duplication) draws from a stream of its own, derived from one seed, and draws once per datagram offered
// whatever the other stages decided: a seed then gives one sequence of decisions per kind, and turning one
// kind on or off leaves the others' decisions as they were. The generators (splitmix64 for seeding,
// xoshiro256** for draws) and the mapping to [0, 1) are fixed here rather than left to the standard
// library's distributions, whose results differ between implementations.

#include <array>
#include <cstdint>

namespace qm::testing::impair {

class SeededDraws {
  public:
    // `stream` tells apart the streams of one seed.
    SeededDraws(std::uint64_t seed, std::uint64_t stream);

    std::uint64_t next();
    // Uniform in [0, 1), from the top 53 bits of a draw.
    double unit();
    // True with probability `p` (false for p <= 0, true for p >= 1); draws once either way.
    bool chance(double p);

  private:
    std::array<std::uint64_t, 4> state_{};
};

}  // namespace qm::testing::impair
