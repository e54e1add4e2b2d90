/*
 * Tests how a video frame is cut into shards and blocks, and how the 16-byte shard header is
 * checked, written and read. The frame length alone fixes the shard length, the number of data
 * shards and the range of allowed block counts; a block count and index then give one block's
 * share. Header tests take consistent values from these geometry functions and then break chosen
 * rules. Datagram tests add a payload, whose length must match what the header implies.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "proto/video_shard.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::ErrorOfKind;
using ::qm::testing::ErrorWithField;
using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;

TEST(VideoShardGeometry, DerivesShardsAndCanonicalBlocksFromTheFrameLength) {
    struct Case {
        std::uint32_t frame_len;
        ShardGeometry expected;
    };
    // The expected values are frame length, shard length, data shards, and lowest and highest
    // block count. For 240,000 bytes, dividing by the 1084-byte maximum and rounding up gives 222
    // shards; 240,000 / 222 rounds up to 1082, which is already even. For 1085 bytes, two shards
    // need 543 bytes each, which becomes 544.
    const Case cases[] = {
        {93, {93, 94, 1, 1, 1}},  // one data shard of 93 bytes, rounded up to an even shard length
        {1084, {1084, 1084, 1, 1, 1}},
        {1085, {1085, 544, 2, 1, 1}},           // two shards of 544 bytes, the second carrying 541
        {216'800, {216'800, 1084, 200, 1, 2}},  // 15 % parity fits one block, 30 % needs two
        {240'000, {240'000, 1082, 222, 2, 2}},
        {945'248, {945'248, 1084, 872, 4, 4}},  // 30 % parity cannot fit: the upper bound stays 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_len);
        auto geometry = video_shard_geometry(c.frame_len);
        ASSERT_THAT(geometry, HoldsValue());
        EXPECT_EQ(*geometry, c.expected);
    }
    // 92 and 945,249 lie one outside the accepted range at either end.
    for (std::uint32_t bad : {0u, 92u, 945'249u, 0xFFFFFFFFu}) {
        EXPECT_THAT(video_shard_geometry(bad), HoldsError(ProtoError::invalid_value("VideoShard frame_len")))
            << bad;
    }
}

TEST(VideoShardGeometry, EveryFrameLengthGivesShardsThatCoverItExactly) {
    // Not just the examples: every block split of every length must tile the frame without gaps.
    for (std::uint32_t len = kMinShardedFrame; len <= kMaxShardedFrame; len += (len < 5000 ? 1 : 997)) {
        // Lengths advance by 1 below 5000, where rounding matters most to a small shard count, and
        // by 997 above, which keeps the run short.
        const auto geometry = value_of(video_shard_geometry(len));
        ASSERT_EQ(geometry.shard_len % 2, 0u);
        ASSERT_LE(geometry.shard_len, kMaxShardData);
        // Together these two bounds say the shard count is the smallest that holds the frame, so
        // the last data shard carries at least one byte. For 1085 bytes, 2 * 544 = 1088 is enough
        // and 544 is not.
        ASSERT_GE(std::uint64_t{geometry.data_shards} * geometry.shard_len, len);
        ASSERT_LT((std::uint64_t{geometry.data_shards} - 1) * geometry.shard_len, len);
        ASSERT_LE(geometry.blocks_low, geometry.blocks_high);
        for (std::uint8_t blocks = geometry.blocks_low; blocks <= geometry.blocks_high; ++blocks) {
            std::uint32_t next_first = 0;
            for (std::uint8_t b = 0; b < blocks; ++b) {
                auto block = block_geometry(geometry, blocks, b);
                ASSERT_THAT(block, HoldsValue()) << len << " " << int(blocks) << " " << int(b);
                // Each block must start at the shard where the one before it ended; with the total
                // checked after the loop, this rules out both gaps and overlaps.
                ASSERT_EQ(block->first, next_first);
                // Data and parity shards of a block share one index that is stored in a byte, so
                // their sum may not pass 255.
                ASSERT_LE(block->k + max_parity(block->k), 255u);
                next_first += block->k;
            }
            ASSERT_EQ(next_first, geometry.data_shards) << len;
        }
    }
}

TEST(BlockGeometry, SplitsDataShardsEvenlyAndRefusesNonCanonicalCounts) {
    const auto big = value_of(video_shard_geometry(945'248));
    // 872 data shards split evenly into four blocks of 218. The frame is exactly 872 * 1084 bytes,
    // so even the last block ends on a full shard.
    for (std::uint8_t b = 0; b < 4; ++b) {
        const auto block = value_of(block_geometry(big, 4, b));
        EXPECT_EQ(block.k, 218);
        EXPECT_EQ(block.first, 218u * b);
        EXPECT_EQ(block.offset, 218u * b * 1084);
        EXPECT_EQ(block.end, std::min(945'248u, 218u * (b + 1) * 1084));
    }
    EXPECT_EQ(max_parity(218), 37u);

    const auto mid = value_of(video_shard_geometry(240'000));  // 222 data shards in two blocks of 111
    // The expected values are first shard, start offset, end offset and shard count. 222 * 1082
    // would be 240,204, so the end of the last block is cut to the frame length.
    EXPECT_THAT(block_geometry(mid, 2, 1), HoldsValue((BlockGeometry{111, 111 * 1082, 240'000, 111})));
    EXPECT_THAT(block_geometry(mid, 1, 0),
                HoldsError(ProtoError::invalid_value("VideoShard blocks not canonical")));
    EXPECT_THAT(block_geometry(mid, 3, 0),
                HoldsError(ProtoError::invalid_value("VideoShard blocks not canonical")));
    EXPECT_THAT(block_geometry(mid, 2, 2), HoldsError(ProtoError::invalid_value("VideoShard block")));

    // Uneven splits give the first blocks one more shard.
    const auto odd = value_of(video_shard_geometry(223 * 1084));  // 223 data shards: two blocks only
    ASSERT_EQ(odd.data_shards, 223);
    ASSERT_EQ(odd.blocks_low, 2);
    ASSERT_EQ(odd.blocks_high, 2);
    EXPECT_THAT(block_geometry(odd, 2, 0), HoldsValue((BlockGeometry{0, 0, 112 * 1084, 112})));
    EXPECT_THAT(block_geometry(odd, 2, 1), HoldsValue((BlockGeometry{112, 112 * 1084, 223 * 1084, 111})));
}

TEST(MaxParity, MatchesTheTable) {
    // For 200 and 218 data shards the limit is what remains up to 255, namely 55 and 37. At 100 it
    // is half the data shards, while a block of one shard may still have 6.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 6},    {10, 7},   {20, 10},
                                                             {100, 50}, {200, 55}, {218, 37}};
    for (auto [k, m] : cases) EXPECT_EQ(max_parity(k), m) << k;
}

// The shard count and shard length come from the geometry, so they agree with the frame length.
// The arguments index and m are copied unchecked; an invalid pair shows up only when the header is
// validated or encoded.
VideoShardHeader header_for(std::uint32_t frame_len, std::uint8_t blocks, std::uint8_t block,
                            std::uint8_t index, std::uint8_t m = 1) {
    const auto geometry = value_of(video_shard_geometry(frame_len));
    const auto b = value_of(block_geometry(geometry, blocks, block));
    return {0xA1B2C3D4, block, blocks, b.k, m, index, frame_len, geometry.shard_len};
}

TEST(VideoShardHeader, ValidationReportsTheFirstBrokenRuleInOrder) {
    const VideoShardHeader good = header_for(240'000, 2, 0, 0, 10);
    struct Case {
        const char* what;
        VideoShardHeader header;
        const char* field;
    };
    // Each case changes its own copy of the good header, so the cases cannot affect one another.
    auto with = [&](auto change) {
        VideoShardHeader h = good;
        change(h);
        return h;
    };
    const Case cases[] = {
        {"blocks 0", with([](auto& h) { h.blocks = 0; }), "VideoShard blocks"},
        {"blocks 5", with([](auto& h) { h.blocks = 5; }), "VideoShard blocks"},
        {"block past blocks", with([](auto& h) { h.block = 2; }), "VideoShard block"},
        {"frame too short, block also bad", with([](auto& h) {
             // Two fields are broken here, and the frame length must be reported because it is
             // checked before m.
             h.frame_len = 92;
             h.m = 0;
         }),
         "VideoShard frame_len"},
        {"shard_len", with([](auto& h) { h.shard_len = 1084; }), "VideoShard shard_len"},
        {"blocks not canonical", with([](auto& h) { h.blocks = 3; }), "VideoShard blocks not canonical"},
        {"k", with([](auto& h) { h.k = 110; }), "VideoShard k"},
        {"m 0", with([](auto& h) { h.m = 0; }), "VideoShard m"},
        {"m above max_parity", with([](auto& h) { h.m = static_cast<std::uint8_t>(max_parity(111) + 1); }),
         "VideoShard m"},
        {"index = k + m", with([](auto& h) { h.index = static_cast<std::uint8_t>(h.k + h.m); }),
         "VideoShard index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = validate_video_shard_header(c.header);
        EXPECT_THAT(result, HoldsError(ErrorOfKind(ErrorKind::InvalidValue)));
        EXPECT_THAT(result, HoldsError(ErrorWithField(c.field)));
        // The encoder must refuse these headers as well, so a sender cannot emit what the receiver
        // would reject.
        EXPECT_THAT(encode_video_shard_header(c.header), HoldsError());
    }
    EXPECT_THAT(validate_video_shard_header(good), HoldsValue());
    // The largest values still accepted: m at its limit, and the index of the last parity shard, k
    // + m - 1.
    EXPECT_THAT(validate_video_shard_header(with([](auto& h) {
                    h.m = static_cast<std::uint8_t>(max_parity(111));
                    h.index = static_cast<std::uint8_t>(h.k + h.m - 1);
                })),
                HoldsValue());
}

// The payload length is not compared with the header, which lets tests build datagrams of the
// wrong size. The header itself must be valid, because the encoder refuses a bad one.
std::vector<std::uint8_t> shard_datagram(const VideoShardHeader& header, std::size_t payload_len) {
    const auto bytes = value_of(encode_video_shard_header(header));
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (std::size_t i = 0; i < payload_len; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
    return out;
}

TEST(DecodeVideoShard, RoundTripsTheHeaderAndViewsThePayloadInPlace) {
    const VideoShardHeader header = header_for(1085, 1, 0, 0, 3);
    const auto datagram = shard_datagram(header, 544);
    // Byte 0 is the datagram tag, and multi-byte numbers are written high byte first: byte 1 is
    // the top byte of 0xA1B2C3D4, and byte 14 is the top byte of the shard length, 2 for 544.
    EXPECT_EQ(datagram[0], 5);
    EXPECT_EQ(datagram[1], 0xA1);
    EXPECT_EQ(datagram[14], 544 >> 8);
    auto shard = decode_video_shard(datagram);
    ASSERT_THAT(shard, HoldsValue());
    EXPECT_EQ(shard->header, header);
    // The payload points into the datagram just past the header and is not copied, so the datagram
    // must outlive the decoded shard.
    EXPECT_EQ(shard->payload.data(), datagram.data() + 16);
    EXPECT_EQ(shard->payload.size(), 544u);
}

TEST(DecodeVideoShard, HoldsEveryShardToItsExactLength) {
    struct Case {
        const char* what;
        VideoShardHeader header;
        std::size_t payload;
        bool accepted;
    };
    // Indices below k are data shards, the rest parity. Only the frame's last data shard is
    // shorter than the shard length, and it is sent without padding. Index 110 of the second block
    // is shard 111 + 110 = 221 of the frame, the last one, with 240,000 - 221 * 1082 = 878 bytes;
    // index 110 of the first block is an ordinary full shard.
    const Case cases[] = {
        {"93-byte frame: its one data shard carries 93", header_for(93, 1, 0, 0), 93, true},
        {"93-byte frame: 94 bytes is one too many", header_for(93, 1, 0, 0), 94, false},
        {"93-byte frame: parity carries the full 94", header_for(93, 1, 0, 1), 94, true},
        {"1085-byte frame: the last data shard carries 541", header_for(1085, 1, 0, 1, 2), 541, true},
        {"1085-byte frame: the last data shard padded is refused", header_for(1085, 1, 0, 1, 2), 544, false},
        {"1085-byte frame: the first data shard is full", header_for(1085, 1, 0, 0, 2), 544, true},
        {"1085-byte frame: a short parity shard is refused", header_for(1085, 1, 0, 2, 2), 541, false},
        {"1085-byte frame: parity is full length", header_for(1085, 1, 0, 3, 2), 544, true},
        {"last block's last data shard", header_for(240'000, 2, 1, 110), 240'000 - 221 * 1082, true},
        {"first block's last data shard is full", header_for(240'000, 2, 0, 110), 1082, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto datagram = shard_datagram(c.header, c.payload);
        auto shard = decode_video_shard(datagram);
        if (c.accepted) {
            ASSERT_THAT(shard, HoldsValue());
            EXPECT_EQ(shard->payload.size(), c.payload);
        } else {
            // The error carries the length of the whole datagram, header included: 110 for the
            // 94-byte payload that is one too long.
            EXPECT_THAT(shard, HoldsError(ProtoError::length_out_of_range(datagram.size(), "VideoShard")));
        }
    }
}

TEST(DecodeVideoShard, ChecksTotalLengthAndTagBeforeTheHeader) {
    // A bare header is refused, since a shard must have a payload.
    std::vector<std::uint8_t> sixteen(16, 0);
    sixteen[0] = 5;
    EXPECT_THAT(decode_video_shard(sixteen), HoldsError(ProtoError::length_out_of_range(16, "VideoShard")));
    EXPECT_THAT(decode_video_shard({}), HoldsError(ProtoError::length_out_of_range(0, "VideoShard")));
    // 1101 is one more than the 16-byte header and a full 1084-byte shard. Filling with 5 makes
    // the tag correct, so length is what gets reported.
    std::vector<std::uint8_t> huge(1101, 5);
    EXPECT_THAT(decode_video_shard(huge), HoldsError(ProtoError::length_out_of_range(1101, "VideoShard")));
    auto wrong_tag = shard_datagram(header_for(93, 1, 0, 0), 93);
    wrong_tag[0] = 1;
    EXPECT_THAT(decode_video_shard(wrong_tag), HoldsError(ProtoError::unknown_datagram_tag(1)));
    auto bad_header = shard_datagram(header_for(93, 1, 0, 0), 93);
    // The byte is patched after encoding because the encoder would refuse a header with m at 0.
    bad_header[8] = 0;  // m
    EXPECT_THAT(decode_video_shard(bad_header), HoldsError(ErrorWithField("VideoShard m")));
}

}  // namespace
}  // namespace qm::proto
