/*
 * Recycles frame buffers under a mutex, while the byte budget is a separate atomic, so reserving
 * never waits for that lock.
 */
#include "transport/frames/frame_pool.hpp"

#include <limits>

namespace qm::transport {

std::vector<std::uint8_t> FramePool::take_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    auto buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void FramePool::return_buffer(std::vector<std::uint8_t> buffer) {
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < kMaxSpareBuffers) {
        // Room for all six slots is made once, so later returns never reallocate the list under
        // the lock.
        if (spare_.capacity() < kMaxSpareBuffers) spare_.reserve(kMaxSpareBuffers);
        spare_.push_back(std::move(buffer));
    }
    // Otherwise the buffer is freed when it goes out of scope, after the lock is released.
}

bool FramePool::try_reserve(std::size_t bytes) noexcept {
    std::size_t current = budget_.load(std::memory_order_acquire);
    for (;;) {
        // The subtraction comes first so the sum cannot wrap; with 10,000,000 reserved, 485,760
        // more is granted, 485,761 refused.
        if (bytes > std::numeric_limits<std::size_t>::max() - current || current + bytes > kBudgetLimit) return false;
        // A failed exchange reloads `current`, so the limit is checked again against the new sum.
        if (budget_.compare_exchange_weak(current, current + bytes, std::memory_order_acq_rel)) return true;
    }
}

std::size_t FramePool::spare_buffers() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
}

}  // namespace qm::transport
