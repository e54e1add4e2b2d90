// Reuse of acknowledged send buffers: which buffers are kept, which request gets which, and the bound.

#include "p2p/send_buffer_pool.hpp"

#include <gtest/gtest.h>

namespace qm::p2p {
namespace {

constexpr std::size_t kMin = SendBufferPool::kMinReused;

Bytes buffer_of(std::size_t capacity) {
    Bytes buffer;
    buffer.reserve(capacity);
    buffer.resize(capacity / 2, 7);  // what a chunk left in it
    return buffer;
}

TEST(SendBufferPool, HandsOutTheSmallestKeptBufferThatFitsEmptied) {
    SendBufferPool pool(16 * kMin);
    Bytes large = buffer_of(4 * kMin);
    Bytes fitting = buffer_of(2 * kMin);
    const auto* fitting_memory = fitting.data();
    pool.give_back(std::move(large));
    pool.give_back(std::move(fitting));
    EXPECT_EQ(pool.spare_bytes(), 6 * kMin);

    Bytes taken = pool.take(2 * kMin - 100);
    EXPECT_EQ(taken.data(), fitting_memory);  // the same memory, not a fresh allocation
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(pool.spare_bytes(), 4 * kMin);
}

TEST(SendBufferPool, SmallOrWastefulMatchesGetFreshBuffers) {
    SendBufferPool pool(16 * kMin);
    pool.give_back(buffer_of(kMin - 1));  // too small to keep
    EXPECT_EQ(pool.spare_bytes(), 0u);

    Bytes kept = buffer_of(4 * kMin);
    const auto* kept_memory = kept.data();
    pool.give_back(std::move(kept));
    for (std::size_t size : {kMin - 1, 2 * kMin - 1, 4 * kMin + 1}) {
        // Below the reuse size, more than twice the request, or too small for it.
        Bytes fresh = pool.take(size);
        EXPECT_NE(fresh.data(), kept_memory) << size;
        EXPECT_GE(fresh.capacity(), size);
    }
    EXPECT_EQ(pool.spare_bytes(), 4 * kMin);
    EXPECT_EQ(pool.take(2 * kMin).data(), kept_memory);  // exactly twice still fits
}

TEST(SendBufferPool, KeepsNoMoreThanItsCapacityAndLetsAllGoOnClear) {
    SendBufferPool pool(3 * kMin);
    pool.give_back(buffer_of(2 * kMin));
    pool.give_back(buffer_of(2 * kMin));  // would exceed the capacity
    EXPECT_EQ(pool.spare_bytes(), 2 * kMin);
    pool.give_back(buffer_of(kMin));
    EXPECT_EQ(pool.spare_bytes(), 3 * kMin);
    pool.clear();
    EXPECT_EQ(pool.spare_bytes(), 0u);
}

}  // namespace
}  // namespace qm::p2p
