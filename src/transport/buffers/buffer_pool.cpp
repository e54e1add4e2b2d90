/*
 * Hands out byte vectors from three stacks of spares and takes them back after use.
 * take_pooled_buffer wraps a vector in a PooledSendBuffer; freeze_pooled_buffer can then move that
 * into a reference-counted owner, whose destruction runs release and so give_back. Spares sit
 * behind one mutex per class, while the count of large buffers is an atomic shared by take and
 * give_back.
 */
#include "transport/buffers/buffer_pool.hpp"

namespace qm::transport {
namespace {

std::size_t class_for_size(std::size_t size) {
    if (size <= kSmallSendBuffer) return 0;
    if (size <= kMediumSendBuffer) return 1;
    return 2;
}

// Rounds down where class_for_size rounds up, so a vector is not filed under medium or large
// unless it can hold that class's largest request. A request for 100,000 bytes looks in medium,
// but a returned vector of that capacity goes to small.
std::size_t class_for_capacity(std::size_t capacity) {
    if (capacity < kMediumSendBuffer) return 0;
    if (capacity < kLargeSendBuffer) return 1;
    return 2;
}

}  // namespace

BufferPool::BufferPool() {
    const std::size_t limits[] = {64, 32, 4};
    const std::size_t capacities[] = {kSmallSendBuffer, kMediumSendBuffer, kLargeSendBuffer};
    for (std::size_t i = 0; i < classes_.size(); ++i) {
        classes_[i].limit = limits[i];
        classes_[i].capacity = capacities[i];
        // Reserved up front so that push_back in give_back does not reallocate while the lock is
        // held.
        classes_[i].spares.reserve(limits[i]);
    }
}

std::shared_ptr<BufferPool> BufferPool::create() { return std::shared_ptr<BufferPool>(new BufferPool()); }

std::optional<std::vector<std::uint8_t>> BufferPool::take(std::size_t size) {
    if (size > kLargeSendBuffer) return std::nullopt;
    const std::size_t which = class_for_size(size);
    Class& c = classes_[which];
    std::optional<std::vector<std::uint8_t>> buffer;
    {
        std::lock_guard lock(c.lock);
        if (!c.spares.empty()) {
            buffer = std::move(c.spares.back());
            c.spares.pop_back();
        } else if (which < 2) {
            buffer.emplace();
            buffer->reserve(c.capacity);
        }
    }
    // Still empty only for the large class with no spare. The buffer is counted before it is
    // allocated, and a failed exchange reloads live, so the cap is tested again on each try.
    if (!buffer) {
        std::uint64_t live = large_live_.load(std::memory_order_acquire);
        do {
            if (live >= kMaxLargeSendBuffers) return std::nullopt;
        } while (!large_live_.compare_exchange_weak(live, live + 1, std::memory_order_acq_rel));
        buffer.emplace();
        buffer->reserve(kLargeSendBuffer);
    }
    if (buffer->size() < size) buffer->resize(size, 0);
    return buffer;
}

void BufferPool::give_back(std::vector<std::uint8_t> buffer) {
    const std::size_t which = class_for_capacity(buffer.capacity());
    Class& c = classes_[which];
    {
        std::lock_guard lock(c.lock);
        if (c.spares.size() < c.limit) {
            c.spares.push_back(std::move(buffer));
            return;
        }
        // A large spare stays counted while it waits on the stack; only one about to be freed
        // lowers the count. The test for live > 0 keeps the unsigned count from wrapping.
        if (which == 2) {
            std::uint64_t live = large_live_.load(std::memory_order_acquire);
            while (live > 0 && !large_live_.compare_exchange_weak(live, live - 1, std::memory_order_acq_rel)) {
            }
        }
    }
    // `buffer` is freed here, outside the lock.
}

std::size_t BufferPool::spares(SendBufferClass which) const {
    const Class& c = classes_[static_cast<std::size_t>(which)];
    std::lock_guard lock(c.lock);
    return c.spares.size();
}

PooledSendBuffer& PooledSendBuffer::operator=(PooledSendBuffer&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::move(other.bytes_);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

void PooledSendBuffer::release() noexcept {
    // A moved-from buffer has no capacity and nothing to give back.
    if (bytes_.capacity() == 0) return;
    if (auto pool = pool_.lock()) pool->give_back(std::move(bytes_));
    bytes_ = {};
    pool_.reset();
}

std::optional<PooledSendBuffer> take_pooled_buffer(const std::shared_ptr<BufferPool>& pool, std::size_t size) {
    auto bytes = pool->take(size);
    if (!bytes) return std::nullopt;
    return PooledSendBuffer(std::move(*bytes), pool);
}

namespace {

// The owner every view of a frozen buffer shares; destroying it gives the buffer back.
struct PooledBytesOwner {
    PooledSendBuffer buffer;
    std::size_t used;
};

}  // namespace

SharedBuffer freeze_pooled_buffer(PooledSendBuffer buffer, std::size_t used) {
    // Each move leaves the source vector without capacity, so the temporaries' destructors return
    // early from release and the buffer goes back once, when the owner dies.
    auto owner = std::make_shared<const PooledBytesOwner>(PooledBytesOwner{std::move(buffer), used});
    const auto& bytes = owner->buffer.bytes();
    const std::span<const std::uint8_t> view =
        used <= bytes.size() ? std::span<const std::uint8_t>(bytes.data(), used) : std::span<const std::uint8_t>();
    return SharedBuffer(std::move(owner), view);
}

}  // namespace qm::transport
