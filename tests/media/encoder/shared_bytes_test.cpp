#include "media/encoder/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace qm::media {
namespace {

SharedBytes bytes_of(std::initializer_list<std::uint8_t> list) {
    WritableBytes buffer(list.size());
    EXPECT_TRUE(buffer.append(std::span<const std::uint8_t>(list.begin(), list.size())));
    return std::move(buffer).freeze();
}

// One compiler we build with skips the destructor of a by-value parameter made from `{}` in an expression
// of a template that does not depend on its parameters (as in a generic lambda's body), so clearing a
// buffer there must not rely on one.
template <class Unused>
void clear_in_template(SharedBytes& bytes) {
    bytes = {};
}

TEST(SharedBytes, EveryWayOfLettingGoReleasesTheBytes) {
    const auto let_go = {
        +[](SharedBytes& held) { clear_in_template<void>(held); },
        +[](SharedBytes& held) { held = {}; },
        +[](SharedBytes& held) { held = SharedBytes(); },
        +[](SharedBytes& held) { held = bytes_of({9}); },
        +[](SharedBytes& held) { SharedBytes other = std::move(held); },
    };
    int way = 0;
    for (const auto& release : let_go) {
        const SharedBytes kept = bytes_of({1, 2, 3});
        SharedBytes held = kept;
        ASSERT_FALSE(kept.is_unique());
        release(held);
        EXPECT_TRUE(kept.is_unique()) << "way " << way;
        ++way;
    }
}

TEST(SharedBytes, CopiesShareTheBytesAndAssignmentKeepsTheCountExact) {
    SharedBytes a = bytes_of({1, 2, 3});
    SharedBytes b = a;
    EXPECT_EQ(b.data(), a.data());
    auto& alias = b;
    b = alias;  // self-assignment keeps it
    b = std::move(alias);  // and so does self-move
    EXPECT_EQ(b.size(), 3u);
    EXPECT_FALSE(a.is_unique());
    SharedBytes c = bytes_of({4});
    b = c;  // b lets go of a's bytes
    EXPECT_TRUE(a.is_unique());
    EXPECT_EQ(b.bytes()[0], 4);
}

TEST(SharedBytes, ThawsOnlyTheUniqueHandleAndKeepsTheCapacity) {
    WritableBytes buffer(8);
    ASSERT_TRUE(buffer.append(std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_FALSE(buffer.append(std::array<std::uint8_t, 6>{}));
    SharedBytes shared = std::move(buffer).freeze();
    SharedBytes other = shared;
    EXPECT_FALSE(shared.thaw().valid());
    EXPECT_EQ(shared.size(), 3u);
    other = {};
    WritableBytes again = shared.thaw();
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(again.size(), 0u);
    EXPECT_EQ(again.capacity(), 8u);
    EXPECT_EQ(shared.data(), nullptr);
}

}  // namespace
}  // namespace qm::media
