/*
 * Checks a frame's size on the wire: payload plus 92 bytes, plus 16 per started shard, capped at
 * the 32-bit maximum.
 */
#include "node/viewer/frame_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::node::viewer {
namespace {

TEST(FrameWireBytes, ShardsAddAHeaderForEveryStartedShard) {
    struct Case {
        std::uint32_t payload;
        bool shards;
        std::uint32_t bytes;
    };
    // Shards hold 1084 bytes, the 92 included: 2'097'244 / 1084 is about 1934.7, hence 1935. In
    // the last row only the shard headers overflow.
    const Case cases[] = {
        {1, false, 93},
        {1, true, 93 + 16},
        {992, true, 1084 + 16},        // exactly one shard
        {993, true, 1085 + 32},        // one byte into the second
        {2'097'152, false, 2'097'244},
        {2'097'152, true, 2'097'244 + 1935 * 16},
        {0xFFFF'FFFF, false, 0xFFFF'FFFF},  // saturates
        {0xFFFF'FF00, true, 0xFFFF'FFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire_bytes(c.payload, c.shards), c.bytes) << c.payload << (c.shards ? " as shards" : "");
}

}  // namespace
}  // namespace qm::node::viewer
