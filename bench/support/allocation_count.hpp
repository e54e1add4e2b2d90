#pragma once
// For benchmark programs that link qm_bench_counting_new: that object replaces the global operator new and
// delete with malloc and free, and counts every allocation made through operator new, on every thread.
// Allocations that libraries make with malloc themselves (the encoders') are not seen.
#include <cstdint>

namespace qm::bench {

// Allocations made through operator new by this program so far.
std::uint64_t allocations() noexcept;

}  // namespace qm::bench
