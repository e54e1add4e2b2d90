#pragma once
// The serving side's pool of send buffers: the buffers into which a frame's error-corrected datagrams are
// encoded, recycled in three size classes instead of being allocated for every frame.
//
// | class  | taken for sizes       | given back by capacity  | new capacity | spares kept |
// |--------|-----------------------|-------------------------|--------------|-------------|
// | small  | <= 65,536             | < 262,144               | 65,536       | 64          |
// | medium | 65,537 .. 262,144     | 262,144 .. 1,126,399    | 262,144      | 32          |
// | large  | 262,145 .. 1,126,400  | >= 1,126,400            | 1,126,400    | 4           |
//
// Guarantees:
// - Each class is a stack: the buffer given back last is handed out first, with the length and the bytes it
//   had (a take only zero-fills what lies beyond the old length, up to the size asked for).
// - At most 4 large buffers exist at once, spare or out (`large_live`); a take that would need a fifth gets
//   none and allocates nothing. A request above 1,126,400 bytes gets none.
// - A buffer that is out holds only a weak reference to its pool: given back after the pool has gone, it is
//   freed. Dropping the pool frees its spares.
// - Safe from any thread: each class has its own mutex, held only to push or pop (and to allocate a small
//   or medium buffer); large_live changes by compare-and-swap, so concurrent takers never make a fifth.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/buffers/shared_buffer.hpp"

namespace qm::transport {

enum class SendBufferClass : std::uint8_t { Small = 0, Medium = 1, Large = 2 };

inline constexpr std::size_t kSmallSendBuffer = 65'536;
inline constexpr std::size_t kMediumSendBuffer = 262'144;
inline constexpr std::size_t kLargeSendBuffer = 1'126'400;
inline constexpr std::uint64_t kMaxLargeSendBuffers = 4;

class BufferPool {
  public:
    static std::shared_ptr<BufferPool> create();

    // take_pooled_buffer: none above 1,126,400 bytes, or when a fifth large buffer would be needed.
    std::optional<std::vector<std::uint8_t>> take(std::size_t size);
    // give_back_pooled_buffer: kept as a spare of the class its capacity selects, or freed when that is full.
    void give_back(std::vector<std::uint8_t> buffer);

    std::uint64_t large_live() const noexcept { return large_live_.load(std::memory_order_acquire); }
    std::size_t spares(SendBufferClass which) const;

    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

  private:
    BufferPool();
    struct Class {
        mutable std::mutex lock;
        std::vector<std::vector<std::uint8_t>> spares;
        std::size_t limit;
        std::size_t capacity;
    };
    std::array<Class, 3> classes_;
    std::atomic<std::uint64_t> large_live_{0};
};

// A buffer taken from a pool, with a weak reference to it; dropping it gives the vector back.
class PooledSendBuffer {
  public:
    PooledSendBuffer(std::vector<std::uint8_t> bytes, std::weak_ptr<BufferPool> pool)
        : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
    PooledSendBuffer(PooledSendBuffer&&) noexcept = default;
    PooledSendBuffer& operator=(PooledSendBuffer&& other) noexcept;
    PooledSendBuffer(const PooledSendBuffer&) = delete;
    PooledSendBuffer& operator=(const PooledSendBuffer&) = delete;
    ~PooledSendBuffer() { release(); }

    std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

  private:
    void release() noexcept;
    std::vector<std::uint8_t> bytes_;
    std::weak_ptr<BufferPool> pool_;
};

std::optional<PooledSendBuffer> take_pooled_buffer(const std::shared_ptr<BufferPool>& pool, std::size_t size);

// The frozen form: a shared read-only view of the buffer's first `used` bytes (empty when `used` exceeds its
// length). The buffer goes back to its pool when the last view of it is dropped.
SharedBuffer freeze_pooled_buffer(PooledSendBuffer buffer, std::size_t used);

}  // namespace qm::transport
