#pragma once
// A ring of the last 128 timing samples (microseconds) and its nearest-rank 95th percentile.
//
// The percentile of n values (1 <= n <= 128) is the value at index ceil(n * 95 / 100) - 1 of the values in
// ascending order, found by selection on a copy (no full sort, no allocation); an empty ring gives 0. So one
// value gives itself, 20 values the 19th smallest, 128 values the 122nd smallest.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qm::media {

class SampleRing {
  public:
    static constexpr std::size_t kCapacity = 128;

    // Values above the u32 range are stored as its largest value.
    void push(std::uint64_t value) noexcept {
        values_[next_] = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
        next_ = (next_ + 1) % kCapacity;
        if (count_ < kCapacity) ++count_;
    }
    std::size_t count() const noexcept { return count_; }

    std::uint32_t p95() const noexcept {
        if (count_ == 0) return 0;
        std::array<std::uint32_t, kCapacity> copy = values_;
        const std::size_t rank = (count_ * 95 + 99) / 100 - 1;
        std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(rank),
                         copy.begin() + static_cast<std::ptrdiff_t>(count_));
        return copy[rank];
    }

  private:
    std::array<std::uint32_t, kCapacity> values_{};
    std::size_t next_{0};
    std::size_t count_{0};
};

}  // namespace qm::media
