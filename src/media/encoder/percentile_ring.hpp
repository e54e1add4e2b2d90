#pragma once
// The last 128 timings in microseconds and their nearest-rank 95th percentile: the value at index
// ceil(n x 95 / 100) - 1 of the n values in ascending order, found by selection on a copy; 0 when empty.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace qm::media {

class PercentileRing {
  public:
    static constexpr std::size_t kSize = 128;

    void push(std::uint32_t value) noexcept {
        values_[next_] = value;
        next_ = (next_ + 1) % kSize;
        if (count_ < kSize) ++count_;
    }
    std::size_t size() const noexcept { return count_; }
    std::uint32_t p95() const noexcept {
        if (count_ == 0) return 0;
        std::array<std::uint32_t, kSize> copy = values_;
        const std::size_t rank = (count_ * 95 + 99) / 100 - 1;
        std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(rank),
                         copy.begin() + static_cast<std::ptrdiff_t>(count_));
        return copy[rank];
    }

  private:
    std::array<std::uint32_t, kSize> values_{};
    std::size_t next_{0};
    std::size_t count_{0};
};

}  // namespace qm::media
