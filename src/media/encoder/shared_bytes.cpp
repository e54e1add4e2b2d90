/*
 * Implements the reference-counted block behind both buffer types. Header and bytes share one
 * allocation, and freeze and thaw pass the block pointer across without copying the bytes or
 * touching the count.
 */
#include "media/encoder/shared_bytes.hpp"

#include <cstring>
#include <new>

namespace qm::media {
namespace detail {

ByteBlock* ByteBlock::allocate(std::size_t capacity) {
    void* memory = ::operator new(sizeof(ByteBlock) + capacity);
    auto* block = new (memory) ByteBlock;
    block->capacity = capacity;
    return block;
}

void ByteBlock::release(ByteBlock* block) noexcept {
    if (!block) return;
    // The thread that drops the last reference frees the block; acq_rel makes the other holders'
    // earlier accesses happen before that.
    if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~ByteBlock();
        ::operator delete(block);
    }
}

}  // namespace detail

bool WritableBytes::append(std::span<const std::uint8_t> bytes) noexcept {
    // Subtracting keeps the check free of overflow, as length never exceeds capacity.
    if (!block_ || bytes.size() > block_->capacity - block_->length) return false;
    if (!bytes.empty()) std::memcpy(block_->data() + block_->length, bytes.data(), bytes.size());
    block_->length += bytes.size();
    return true;
}

SharedBytes WritableBytes::freeze() && { return SharedBytes(std::exchange(block_, nullptr)); }

WritableBytes SharedBytes::thaw() noexcept {
    if (!is_unique()) return WritableBytes();
    detail::ByteBlock* block = std::exchange(block_, nullptr);
    block->length = 0;
    return WritableBytes(block);
}

}  // namespace qm::media
