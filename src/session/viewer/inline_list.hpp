#pragma once
// An ordered list that keeps its first N items in place and moves to the heap only beyond them, so that the
// usual answer of a state machine (a few actions) costs no allocation.
//
// Guarantees: items keep their order; iterators and references are invalidated by any insertion; moving a
// list moves its items; the list is not copyable (items may be move-only).

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace qm::session::viewer {

template <class T, std::size_t N>
class InlineList {
  public:
    InlineList() = default;
    InlineList(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        take(std::move(other));
    }
    InlineList& operator=(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            clear();
            take(std::move(other));
        }
        return *this;
    }
    InlineList(const InlineList&) = delete;
    InlineList& operator=(const InlineList&) = delete;
    ~InlineList() { clear(); }

    std::size_t size() const noexcept { return on_heap() ? heap_.size() : inline_size_; }
    bool empty() const noexcept { return size() == 0; }
    bool on_heap() const noexcept { return !heap_.empty(); }

    T* begin() noexcept { return on_heap() ? heap_.data() : slots(); }
    T* end() noexcept { return begin() + size(); }
    const T* begin() const noexcept { return on_heap() ? heap_.data() : slots(); }
    const T* end() const noexcept { return begin() + size(); }
    T& operator[](std::size_t i) noexcept { return begin()[i]; }
    const T& operator[](std::size_t i) const noexcept { return begin()[i]; }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (on_heap()) return heap_.emplace_back(std::forward<Args>(args)...);
        if (inline_size_ < N) {
            T* item = new (slots() + inline_size_) T(std::forward<Args>(args)...);
            ++inline_size_;
            return *item;
        }
        spill();
        return heap_.emplace_back(std::forward<Args>(args)...);
    }
    void push_back(T item) { emplace_back(std::move(item)); }

    void push_front(T item) {
        emplace_back(std::move(item));
        T* first = begin();
        for (std::size_t i = size() - 1; i > 0; --i) std::swap(first[i], first[i - 1]);
    }

    void clear() noexcept {
        for (std::size_t i = 0; i < inline_size_; ++i) slots()[i].~T();
        inline_size_ = 0;
        heap_.clear();
    }

  private:
    T* slots() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* slots() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

    void spill() {
        std::vector<T> moved;
        moved.reserve(2 * N);
        for (std::size_t i = 0; i < inline_size_; ++i) moved.push_back(std::move(slots()[i]));
        for (std::size_t i = 0; i < inline_size_; ++i) slots()[i].~T();
        inline_size_ = 0;
        heap_ = std::move(moved);
    }

    void take(InlineList&& other) {
        if (other.on_heap()) {
            heap_ = std::move(other.heap_);
            other.heap_.clear();
            return;
        }
        for (std::size_t i = 0; i < other.inline_size_; ++i) new (slots() + i) T(std::move(other.slots()[i]));
        inline_size_ = other.inline_size_;
        other.clear();
    }

    alignas(T) std::byte storage_[N * sizeof(T)];
    std::size_t inline_size_{0};
    std::vector<T> heap_;
};

}  // namespace qm::session::viewer
