/*
 * Recycles frame buffers between the encoder and its consumers. take_output_buffer first reclaims
 * remembered payloads that have become unique, then picks the tightest fit or allocates;
 * remember_output keeps the reference that makes a later reclaim possible. The members have no
 * lock, so calls must not overlap.
 */
#include "media/encoder/output_pool.hpp"

#include <bit>
#include <algorithm>

namespace qm::media {

OutputBufferPool::OutputBufferPool() : history_(kLimit) {
    pool_.reserve(kLimit + 1);
    for (std::size_t i = 0; i < kInitialBuffers; ++i) pool_.push_back(allocate_output_buffer(kDefaultCapacity));
}

std::vector<std::size_t> OutputBufferPool::pooled_capacities() const {
    std::vector<std::size_t> out;
    for (const auto& buffer : pool_) out.push_back(buffer.capacity());
    return out;
}

WritableBytes OutputBufferPool::allocate_output_buffer(std::size_t size) {
    ++allocations_;
    // Rounding up lets slightly larger frames reuse the buffer: 200,000 gives 262,144, while 1,000
    // gives the 131,072 minimum.
    return WritableBytes(std::bit_ceil(std::max(size, kDefaultCapacity)));
}

void OutputBufferPool::remember_output(const SharedBytes& payload) {
    // A full ring drops its oldest entry first. With head 5, slot 5 is cleared, head becomes 6 and
    // the new payload goes to (6 + 47) % 48 = 5.
    if (history_count_ == kLimit) {
        history_[history_head_] = SharedBytes();
        history_head_ = (history_head_ + 1) % kLimit;
        --history_count_;
    }
    history_[(history_head_ + history_count_) % kLimit] = payload;
    ++history_count_;
}

void OutputBufferPool::reclaim() {
    // Fixed up front because payloads still held go back on the tail; one full pass visits each
    // entry once and keeps their order.
    const std::size_t entries = history_count_;
    for (std::size_t i = 0; i < entries; ++i) {
        SharedBytes oldest = std::move(history_[history_head_]);
        history_[history_head_] = SharedBytes();
        history_head_ = (history_head_ + 1) % kLimit;
        --history_count_;
        if (!oldest.is_unique()) {
            history_[(history_head_ + history_count_) % kLimit] = std::move(oldest);
            ++history_count_;
            continue;
        }
        WritableBytes buffer = oldest.thaw();
        if (pool_.size() >= kLimit) continue;  // freed
        if (buffer.capacity() > kLargeCapacity) {
            // Counted before the push, so three large buffers admit a fourth and four refuse a
            // fifth; exactly 512 KiB is not large.
            const auto large = std::count_if(pool_.begin(), pool_.end(),
                                             [](const WritableBytes& b) { return b.capacity() > kLargeCapacity; });
            if (large > 3) continue;  // freed
        }
        pool_.push_back(std::move(buffer));
    }
}

WritableBytes OutputBufferPool::take_output_buffer(std::size_t size) {
    reclaim();
    // An index of pool_.size() means that no fit has been found yet.
    std::size_t best = pool_.size();
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        if (pool_[i].capacity() < size) continue;
        // On equal capacities the one nearest the end wins.
        if (best == pool_.size() || pool_[i].capacity() <= pool_[best].capacity()) best = i;
    }
    if (best != pool_.size()) {
        WritableBytes out = std::move(pool_[best]);
        pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(best));
        out.clear();
        return out;
    }
    if (!pool_.empty()) {
        auto smallest = std::min_element(pool_.begin(), pool_.end(), [](const WritableBytes& a, const WritableBytes& b) {
            return a.capacity() < b.capacity();
        });
        pool_.erase(smallest);
    }
    return allocate_output_buffer(size);
}

}  // namespace qm::media
