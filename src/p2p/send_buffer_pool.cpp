/*
 * Hands out empty buffers with at least the asked capacity and keeps returned ones for reuse, up
 * to a budget of spare bytes.
 */
#include "p2p/send_buffer_pool.hpp"

#include <utility>

namespace qm::p2p {

Bytes SendBufferPool::take(std::size_t size) {
    if (size >= kMinReused) {
        auto best = spare_.end();
        // Picks the tightest fit up to twice the size: for 3000, of spares with 4000, 5000 and
        // 7000 bytes, the 4000 one; 7000 exceeds 6000.
        for (auto it = spare_.begin(); it != spare_.end(); ++it)
            if (it->capacity() >= size && it->capacity() <= 2 * size &&
                (best == spare_.end() || it->capacity() < best->capacity()))
                best = it;
        if (best != spare_.end()) {
            Bytes buffer = std::move(*best);
            spare_bytes_ -= buffer.capacity();
            std::swap(*best, spare_.back());
            spare_.pop_back();
            buffer.clear();
            return buffer;
        }
    }
    Bytes fresh;
    fresh.reserve(size);
    return fresh;
}

void SendBufferPool::give_back(Bytes&& buffer) {
    if (buffer.capacity() < kMinReused || spare_bytes_ + buffer.capacity() > capacity_) return;
    spare_bytes_ += buffer.capacity();
    spare_.push_back(std::move(buffer));
}

void SendBufferPool::clear() {
    spare_.clear();
    spare_bytes_ = 0;
}

}  // namespace qm::p2p
