#pragma once
// The receiving side's frame buffers: one pool per link, shared by its frame readers and by every frame
// buffer they hand out.
//
// - Spare buffers: at most 6 emptied buffers are kept, each with its capacity; the one given back last is
//   taken first. A buffer given back while 6 are kept is freed.
// - Budget: the bytes reserved in advance for frames being read. A reservation is granted whole or not at
//   all, and only while the sum of all reservations stays at or below 10,485,760 bytes (10 MiB), so the
//   readers of a link pre-size at most that much; a frame without a reservation still arrives, its buffer
//   simply grows as the bytes come. `BudgetReservation` gives its bytes back exactly once, when it goes.
// - A `FrameBuffer` owns one received frame's bytes and holds the pool weakly: when the last view of the
//   frame goes (on any thread), the bytes go back to the pool if it still exists, else they are freed.
// Every member is safe from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace qm::transport {

class FramePool {
  public:
    static constexpr std::size_t kMaxSpareBuffers = 6;
    static constexpr std::size_t kBudgetLimit = 10'485'760;

    // The most recently given-back buffer (length 0), or a new empty one.
    std::vector<std::uint8_t> take_buffer();
    // Keeps `buffer` (emptied, capacity kept) while fewer than 6 are kept; frees it otherwise.
    void return_buffer(std::vector<std::uint8_t> buffer);

    // Adds `bytes` to the budget when the sum stays within the limit; false (nothing reserved) otherwise.
    bool try_reserve(std::size_t bytes) noexcept;
    void release(std::size_t bytes) noexcept { budget_.fetch_sub(bytes, std::memory_order_acq_rel); }

    std::size_t budget() const noexcept { return budget_.load(std::memory_order_acquire); }
    std::size_t spare_buffers() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::atomic<std::size_t> budget_{0};
};

// Bytes reserved in a pool's budget for one read; given back when it goes.
class BudgetReservation {
  public:
    BudgetReservation() = default;
    BudgetReservation(std::shared_ptr<FramePool> pool, std::size_t bytes) : pool_(std::move(pool)), bytes_(bytes) {}
    BudgetReservation(BudgetReservation&& other) noexcept
        : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetReservation& operator=(BudgetReservation&& other) noexcept {
        if (this != &other) {
            give_back();
            pool_ = std::move(other.pool_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    BudgetReservation(const BudgetReservation&) = delete;
    BudgetReservation& operator=(const BudgetReservation&) = delete;
    ~BudgetReservation() { give_back(); }

    std::size_t bytes() const noexcept { return bytes_; }
    void give_back() noexcept {
        if (pool_ && bytes_ > 0) pool_->release(bytes_);
        bytes_ = 0;
        pool_.reset();
    }

  private:
    std::shared_ptr<FramePool> pool_;
    std::size_t bytes_{0};
};

// The owner of one received frame's bytes.
class FrameBuffer {
  public:
    FrameBuffer(std::vector<std::uint8_t> bytes, std::weak_ptr<FramePool> pool)
        : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() {
        if (auto pool = pool_.lock()) pool->return_buffer(std::move(bytes_));
    }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::weak_ptr<FramePool> pool_;
};

// A view on part of a shared frame buffer; the buffer lives while a view does.
struct FrameView {
    std::shared_ptr<const void> owner;  // a FrameBuffer, or the buffer of a frame rebuilt from shards
    std::span<const std::uint8_t> bytes;
    std::size_t size() const noexcept { return bytes.size(); }
};

}  // namespace qm::transport
