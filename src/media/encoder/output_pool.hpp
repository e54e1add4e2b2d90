#pragma once
// The byte buffers of encoded frames, served without allocating once warm.
//
// Every payload handed out is remembered (at most 48, the oldest forgotten first). When a buffer is asked
// for, remembered payloads that nobody else holds any more are turned back into writable buffers and
// pooled (at most 48; at most four larger than 512 KiB), and the smallest pooled buffer that fits is
// returned. When none fits, the smallest pooled buffer is freed and a new one of the next power of two (at
// least 128 KiB) is made, so the buffers grow with the frames. A payload a consumer keeps for longer than
// 48 later frames is never reclaimed; its bytes go when the consumer lets go.
//
// Owned by the encode thread; payloads may be released on any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/encoder/shared_bytes.hpp"

namespace qm::media {

class OutputBufferPool {
  public:
    static constexpr std::size_t kLimit = 48;
    static constexpr std::size_t kDefaultCapacity = 131'072;
    static constexpr std::size_t kInitialBuffers = 32;
    static constexpr std::size_t kLargeCapacity = 4 * kDefaultCapacity;

    // 32 buffers of 128 KiB (allocations starts at 32).
    OutputBufferPool();

    // A writable buffer of length 0 and capacity of at least `size`.
    WritableBytes take_output_buffer(std::size_t size);
    // Keeps one more reference to a payload that was handed out.
    void remember_output(const SharedBytes& payload);
    // A new buffer of the next power of two of at least max(size, 128 KiB); counted.
    WritableBytes allocate_output_buffer(std::size_t size);

    std::uint64_t allocations() const noexcept { return allocations_; }
    std::size_t pooled() const noexcept { return pool_.size(); }
    std::size_t remembered() const noexcept { return history_count_; }
    std::vector<std::size_t> pooled_capacities() const;

  private:
    void reclaim();

    // The history is a ring of kLimit entries, oldest at history_head_.
    std::vector<SharedBytes> history_;
    std::size_t history_head_{0};
    std::size_t history_count_{0};
    std::vector<WritableBytes> pool_;
    std::uint64_t allocations_{0};
};

}  // namespace qm::media
