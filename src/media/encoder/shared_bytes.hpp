#pragma once
// Byte buffers for encoded frames: a writable buffer the encoder fills, frozen into an immutable shared
// buffer whose copies share the bytes, and thawed back into a writable buffer of the same capacity once the
// last other holder has let go, so that a pool can reuse it without allocating.
//
// Guarantees:
// - SharedBytes copies are cheap (one atomic increment) and may be made and dropped on any thread.
// - `is_unique` is exact against other threads releasing at the same moment: the count is read with acquire
//   ordering, and no new handle can appear while the caller holds the only one.
// - `thaw` succeeds only on the unique handle and keeps the capacity; otherwise it gives the handle back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qm::media {

namespace detail {
struct ByteBlock {
    std::atomic<std::uint32_t> references{1};
    std::size_t capacity{0};
    std::size_t length{0};
    std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    static ByteBlock* allocate(std::size_t capacity);
    static void release(ByteBlock* block) noexcept;
};
}  // namespace detail

class SharedBytes;

// Exclusively owned bytes of a fixed capacity; `append` never grows past it.
class WritableBytes {
  public:
    WritableBytes() = default;
    explicit WritableBytes(std::size_t capacity) : block_(detail::ByteBlock::allocate(capacity)) {}
    WritableBytes(WritableBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    WritableBytes& operator=(WritableBytes&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~WritableBytes() { detail::ByteBlock::release(block_); }

    std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
    std::size_t size() const noexcept { return block_ ? block_->length : 0; }
    bool valid() const noexcept { return block_ != nullptr; }
    // False (nothing appended) when the bytes would not fit.
    bool append(std::span<const std::uint8_t> bytes) noexcept;
    void clear() noexcept {
        if (block_) block_->length = 0;
    }
    std::span<const std::uint8_t> bytes() const noexcept {
        return block_ ? std::span<const std::uint8_t>(block_->data(), block_->length)
                      : std::span<const std::uint8_t>();
    }
    // The buffer becomes shared and immutable.
    SharedBytes freeze() &&;

  private:
    friend class SharedBytes;
    explicit WritableBytes(detail::ByteBlock* block) : block_(block) {}
    detail::ByteBlock* block_{nullptr};
};

class SharedBytes {
  public:
    SharedBytes() = default;
    SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) {
        if (block_) block_->references.fetch_add(1, std::memory_order_relaxed);
    }
    SharedBytes(SharedBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    // Both assignments let go of what was held before they return: clang 16 skips the destructor of a
    // by-value parameter made from `= {}` in a template, which kept the old value alive for good.
    SharedBytes& operator=(const SharedBytes& other) noexcept {
        if (this != &other) *this = SharedBytes(other);
        return *this;
    }
    SharedBytes& operator=(SharedBytes&& other) noexcept {
        if (this != &other) {
            SharedBytes taken(std::move(other));
            std::swap(block_, taken.block_);
        }
        return *this;
    }
    ~SharedBytes() { detail::ByteBlock::release(block_); }

    std::size_t size() const noexcept { return block_ ? block_->length : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
    const std::uint8_t* data() const noexcept { return block_ ? block_->data() : nullptr; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }

    bool is_unique() const noexcept {
        return block_ && block_->references.load(std::memory_order_acquire) == 1;
    }
    // The writable buffer (length 0, same capacity) when this is the only handle; else nothing changes and
    // the result is invalid.
    WritableBytes thaw() noexcept;

  private:
    friend class WritableBytes;
    explicit SharedBytes(detail::ByteBlock* block) : block_(block) {}
    detail::ByteBlock* block_{nullptr};
};

}  // namespace qm::media
