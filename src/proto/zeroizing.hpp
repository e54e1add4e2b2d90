#pragma once
// Buffers for secret-like bytes (invite payloads and links, encoded control messages, hello nonces, copies of
// secret keys): their whole storage is overwritten with zeros before the memory goes back to the allocator,
// with writes the optimiser may not remove. A growing vector wipes each old block as it moves away from it.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::proto {

// Wipes every block before handing it back to `Backing` (std::allocator in production; tests pass one that
// looks at the bytes it gets back).
template <class T, class Backing = std::allocator<T>>
struct ZeroizingAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = ZeroizingAllocator<U, typename std::allocator_traits<Backing>::template rebind_alloc<U>>;
    };
    ZeroizingAllocator() noexcept = default;
    template <class U, class B>
    ZeroizingAllocator(const ZeroizingAllocator<U, B>&) noexcept {}

    T* allocate(std::size_t n) { return Backing{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        // The whole capacity: the spare tail and the used part alike.
        sodium_memzero(p, n * sizeof(T));
        Backing{}.deallocate(p, n);
    }
    template <class U, class B>
    friend bool operator==(const ZeroizingAllocator&, const ZeroizingAllocator<U, B>&) noexcept {
        return true;
    }
};

using ZeroizingBytes = std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>>;

// Releases a buffer now: every byte of its capacity is wiped, its length becomes 0 and its memory is freed.
inline void drop_zeroizing_bytes(ZeroizingBytes& bytes) noexcept { ZeroizingBytes().swap(bytes); }

// A secret-like text from outside (an invite the page sent): every block its characters lived in is
// overwritten with zeros before it is released, and so are the characters of a short text that lives inside
// the object itself (which invite.hpp's ZeroizingString, made for links that are always long, does not wipe);
// a moved-from text is wiped at once.
template <class Backing = std::allocator<char>>
class BasicZeroizingText {
  public:
    using Storage = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char, Backing>>;

    BasicZeroizingText() = default;
    explicit BasicZeroizingText(std::string_view text) : text_(text.data(), text.size()) {}
    BasicZeroizingText(const BasicZeroizingText&) = default;
    BasicZeroizingText(BasicZeroizingText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    BasicZeroizingText& operator=(const BasicZeroizingText& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    BasicZeroizingText& operator=(BasicZeroizingText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~BasicZeroizingText() { wipe(); }

    std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    // Wipes the whole storage and empties the text; the heap block is released when the text goes.
    void wipe() noexcept {
        text_.resize(text_.capacity());  // within the capacity: no new block, the tail becomes writable
        sodium_memzero(text_.data(), text_.size());
        text_.clear();
    }

    friend bool operator==(const BasicZeroizingText& a, const BasicZeroizingText& b) noexcept {
        return a.view() == b.view();
    }

  private:
    Storage text_;
};
using ZeroizingText = BasicZeroizingText<>;

// A fixed-size secret that wipes itself when it goes.
template <std::size_t N>
class ZeroizingArray {
public:
    ZeroizingArray() noexcept { bytes_.fill(0); }
    explicit ZeroizingArray(std::span<const std::uint8_t, N> from) noexcept {
        std::copy(from.begin(), from.end(), bytes_.begin());
    }
    ZeroizingArray(const ZeroizingArray&) noexcept = default;
    ZeroizingArray& operator=(const ZeroizingArray&) noexcept = default;
    ~ZeroizingArray() { wipe(); }

    void wipe() noexcept { sodium_memzero(bytes_.data(), N); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return bytes_; }
    std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

    friend bool operator==(const ZeroizingArray& a, const ZeroizingArray& b) noexcept {
        return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace qm::proto
