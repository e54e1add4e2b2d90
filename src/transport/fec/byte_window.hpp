#pragma once
// Bytes sent over the last second, in ten buckets of 100 ms: the measure the repair budget compares against.
// Advancing to an instant clears the buckets skipped on the way (at most all ten).

#include <array>
#include <cstdint>

#include "transport/fec/fec_time.hpp"

namespace qm::transport::fec {

class ByteWindow {
  public:
    explicit ByteWindow(Instant start) : start_(start) {}

    void advance(Instant now);
    void add(Instant now, std::uint64_t bytes);
    std::uint64_t sum() const noexcept;

  private:
    std::array<std::uint64_t, 10> buckets_{};
    std::uint64_t newest_{0};
    Instant start_;
};

}  // namespace qm::transport::fec
