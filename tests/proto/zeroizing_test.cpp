/*
 * Checks that the zeroizing containers clear their memory before giving it back. RecordingBacking
 * sits under the real allocator and copies each block into `released` just before freeing it, so
 * the tests can inspect memory they could not legally read afterwards. That list is shared, so a
 * test that uses it clears it first and reads it once its buffers have left their scope.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/zeroizing.hpp"

namespace qm::proto {
namespace {

// Global because containers create and copy their allocators themselves, which leaves no instance
// for a test to ask.
std::vector<std::vector<std::uint8_t>> released;  // what each block held when it went back

template <class T>
struct RecordingBacking : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = RecordingBacking<U>;
    };
    RecordingBacking() = default;
    template <class U>
    RecordingBacking(const RecordingBacking<U>&) {}
    void deallocate(T* p, std::size_t n) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        // Copies the whole block, spare capacity included, and must run before the memory is
        // freed.
        released.emplace_back(bytes, bytes + n * sizeof(T));
        std::allocator<T>::deallocate(p, n);
    }
};

using Recorded = std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t, RecordingBacking<std::uint8_t>>>;

TEST(ZeroizingBytes, WipesTheWholeCapacityOfEveryBlockItReleases) {
    released.clear();
    {
        Recorded buffer;
        buffer.reserve(8);
        buffer.assign(8, 0x5A);
        buffer.push_back(0x5B);  // grows: the old block goes back now
        buffer.resize(3);        // spare tail still holds secrets until release
    }
    // One block from the growth and one from the end of the scope. The second held nine bytes
    // before the resize, so it has at least that size.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0], std::vector<std::uint8_t>(8, 0));
    EXPECT_GE(released[1].size(), 9u);
    EXPECT_EQ(released[1], std::vector<std::uint8_t>(released[1].size(), 0));
}

TEST(ZeroizingBytes, DropEmptiesTheBuffer) {
    ZeroizingBytes bytes(100, 0x11);
    drop_zeroizing_bytes(bytes);
    EXPECT_TRUE(bytes.empty());
    // Clearing alone would keep the capacity; 0 shows that the block itself was given up.
    EXPECT_EQ(bytes.capacity(), 0u);
}

TEST(ZeroizingText, EveryBlockGoesBackWipedAndAMovedFromTextIsEmptied) {
    released.clear();
    {
        BasicZeroizingText<RecordingBacking<char>> first(std::string(100, 'i'));
        BasicZeroizingText<RecordingBacking<char>> copy = first;
        BasicZeroizingText<RecordingBacking<char>> moved = std::move(first);
        EXPECT_TRUE(first.empty());
        EXPECT_EQ(moved.view(), std::string(100, 'i'));
        EXPECT_EQ(copy, moved);
        copy = BasicZeroizingText<RecordingBacking<char>>(std::string(300, 'j'));  // the old block goes back
    }
    // Moves hand their block over, so three are released: the copy's first one, the one passed
    // from `first` to `moved`, and the 300-character one.
    ASSERT_EQ(released.size(), 3u);
    for (const auto& block : released) {
        EXPECT_GE(block.size(), 100u);
        EXPECT_EQ(block, std::vector<std::uint8_t>(block.size(), 0));
    }
}

TEST(ZeroizingArray, WipeClearsEveryByte) {
    ZeroizingArray<16> secret;
    // Starts at 1 so that no byte is zero before the wipe.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    secret.wipe();
    for (std::size_t i = 0; i < secret.size(); ++i) EXPECT_EQ(secret[i], 0);
}

}  // namespace
}  // namespace qm::proto
