#pragma once
// A shared read-only byte buffer: a view of bytes kept alive by an owner that every copy and slice shares.
//
// Guarantees:
// - Copies and slices share the owner (an atomic reference count); the last one to go runs the owner's own
//   clean-up (for a pooled buffer: the vector goes back to its pool), on whichever thread drops it.
// - It never offers mutable access to the shared bytes: to_vec copies them out, and `unique` is always false
//   for shared owners, so a caller that wants to write always copies.
// - A slice outside the view is empty (it never reads past the bytes it views).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qm::transport {

class SharedBuffer {
  public:
    SharedBuffer() = default;
    SharedBuffer(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    // A buffer that owns a plain vector.
    static SharedBuffer from_vector(std::vector<std::uint8_t> bytes) {
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        const std::span<const std::uint8_t> view(*owned);
        return SharedBuffer(std::move(owned), view);
    }

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    explicit operator bool() const noexcept { return owner_ != nullptr; }

    SharedBuffer slice(std::size_t offset, std::size_t length) const {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return SharedBuffer(owner_, {});
        return SharedBuffer(owner_, bytes_.subspan(offset, length));
    }
    std::vector<std::uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }
    // Never true: nobody may write to bytes that others may be reading.
    bool unique() const noexcept { return false; }
    long owner_count() const noexcept { return owner_.use_count(); }

  private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
};

}  // namespace qm::transport
