/*
 * Turns a seed and a stream number into a repeatable sequence of 64-bit draws, which become
 * fractions and then yes-or-no decisions.
 */
#include "support/impair/seeded_draws.hpp"

namespace qm::testing::impair {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// `k` must lie in 1 to 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

}  // namespace

SeededDraws::SeededDraws(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t x = seed ^ (stream * 0xd1b54a32d192ed03ULL);
    for (auto& word : state_) word = splitmix64(x);
}

std::uint64_t SeededDraws::next() {
    auto& s = state_;
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    // Taken before the words are mixed, since `s[1]` changes below.
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

double SeededDraws::unit() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

bool SeededDraws::chance(double p) {
    return unit() < p;
}

}  // namespace qm::testing::impair
