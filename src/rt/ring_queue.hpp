#pragma once
// A first-in first-out queue in a ring of slots that grows but never shrinks, for queues that turn over
// items all the time (the thread channels): once it has held as many items as it ever will at once, pushing
// and popping allocate nothing. (A deque frees and allocates a block every few items.)
//
// `RingQueue(initial)` reserves `initial` slots up front; a push into a full ring doubles it, moving the
// items in order. Not thread-safe: the owner locks.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace qm::rt {

template <class T>
class RingQueue {
  public:
    RingQueue() = default;
    explicit RingQueue(std::size_t initial) : slots_(initial) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // The slots held: the most items it can take before it grows.
    std::size_t room() const noexcept { return slots_.size(); }

    void push_back(T item) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
        ++count_;
    }
    T& front() noexcept { return *slots_[head_]; }
    // Precondition: not empty.
    void pop_front() noexcept {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void swap(RingQueue& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

  private:
    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 1 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_{0};
    std::size_t count_{0};
};

}  // namespace qm::rt
