// Where GSO batches end: segment sizes, destinations, and the limits of one send and of the buffer.

#include "p2p/gso_batcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::p2p {
namespace {

struct Packet {
    std::size_t size;
    char to;
};

// Keeps a copy of a batch's bytes, because the batcher reuses its buffer. Fifty packets of 1452
// bytes, for example, are more than the 65,536-byte buffer holds at once.
struct Sent {
    char to;
    std::size_t segment;
    std::vector<std::uint8_t> bytes;
};

// Writes each packet as the transport would (filled with its index), then flushes at the end of the round.
std::vector<Sent> run(GsoLimits limits, std::size_t buffer_size, const std::vector<Packet>& packets) {
    std::vector<std::uint8_t> buffer(buffer_size);
    GsoBatcher<char> batcher(buffer, limits);
    std::vector<Sent> sent;
    auto send = [&](const GsoBatcher<char>::Batch& batch) {
        sent.push_back({batch.to, batch.segment, {batch.bytes.begin(), batch.bytes.end()}});
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Fetched anew for each packet, because add moves the place where the next one is written.
        auto slot = batcher.slot();
        EXPECT_GE(slot.size(), packets[i].size);
        // The packet is written before the batcher learns its size and destination. One that
        // cannot join the open batch is therefore already in the buffer behind it when add has to
        // send that batch.
        std::fill_n(slot.begin(), packets[i].size, static_cast<std::uint8_t>(i));
        batcher.add(packets[i].size, packets[i].to, send);
    }
    // The last batch stays open until this call, since nothing follows that would end it.
    batcher.flush(send);
    return sent;
}

std::vector<Packet> repeat(std::size_t count, std::size_t size, char to = 'a') {
    return std::vector<Packet>(count, Packet{size, to});
}

TEST(GsoBatcher, BatchesEndWhereSegmentsDestinationsOrLimitsSay) {
    struct Expected {
        char to;
        std::size_t segment;
        // A packet's index is also its fill byte, so the expected contents can be rebuilt from
        // this list alone.
        std::vector<std::size_t> packets;  // indices, in order
    };
    struct Case {
        std::string name;
        GsoLimits limits;
        std::size_t buffer;
        std::vector<Packet> packets;
        std::vector<Expected> batches;
    };
    // Only the largest packet size is given; the other limits keep their defaults.
    const GsoLimits mtu{1200};
    // Half-open: range(0, 4) gives 0, 1, 2, 3.
    auto range = [](std::size_t from, std::size_t to) {
        std::vector<std::size_t> out;
        for (std::size_t i = from; i < to; ++i) out.push_back(i);
        return out;
    };
    // Segments of one send share a size and only the last may be shorter, so an 800-byte packet
    // can close a batch of 1200s but a larger one cannot join a batch of 1000s. In the 5000-byte
    // buffer four packets take 4800, and the 200 left cannot hold another of the largest size, so
    // the batch goes out.
    const std::vector<Case> cases = {
        {"a shorter packet ends its batch",
         mtu,
         65536,
         {{1200, 'a'}, {1200, 'a'}, {1200, 'a'}, {800, 'a'}, {1200, 'a'}},
         {{'a', 1200, {0, 1, 2, 3}}, {'a', 1200, {4}}}},
        {"a larger packet starts the next and moves to the front",
         mtu,
         65536,
         {{1000, 'a'}, {1000, 'a'}, {1200, 'a'}, {1200, 'a'}},
         {{'a', 1000, {0, 1}}, {'a', 1200, {2, 3}}}},
        {"another destination starts a batch, and so does the first again",
         mtu,
         65536,
         {{1200, 'a'}, {1200, 'a'}, {1200, 'b'}, {1200, 'a'}, {1200, 'a'}},
         {{'a', 1200, {0, 1}}, {'b', 1200, {2}}, {'a', 1200, {3, 4}}}},
        {"a probe shorter than the batch still goes alone",
         mtu,
         65536,
         {{1200, 'a'}, {300, 'b'}, {1200, 'a'}},
         {{'a', 1200, {0}}, {'b', 300, {1}}, {'a', 1200, {2}}}},
        {"at most max_segments packets",
         {1200, 4},
         65536,
         repeat(10, 1200),
         {{'a', 1200, range(0, 4)}, {'a', 1200, range(4, 8)}, {'a', 1200, range(8, 10)}}},
        {"never past the UDP limit of one send",
         {1452},
         65536,
         repeat(50, 1452),
         {{'a', 1452, range(0, 45)}, {'a', 1452, range(45, 50)}}},  // 45 × 1452 = 65,340 bytes
        {"never past the end of the buffer",
         mtu,
         5000,
         repeat(6, 1200),
         {{'a', 1200, range(0, 4)}, {'a', 1200, range(4, 6)}}},
        {"one packet of the largest size fills a buffer of that size",
         {1200},
         1200,
         repeat(2, 1200),
         {{'a', 1200, {0}}, {'a', 1200, {1}}}},
    };
    for (const auto& c : cases) {
        auto sent = run(c.limits, c.buffer, c.packets);
        // Has to stop the test on a mismatch, because the loop below indexes both lists with the
        // same b.
        ASSERT_EQ(sent.size(), c.batches.size()) << c.name;
        for (std::size_t b = 0; b < sent.size(); ++b) {
            const auto& want = c.batches[b];
            // Concatenates the expected packets in order, so a packet that was lost, reordered or
            // damaged while being moved shows up as a difference in bytes.
            std::vector<std::uint8_t> bytes;
            for (auto i : want.packets)
                bytes.insert(bytes.end(), c.packets[i].size, static_cast<std::uint8_t>(i));
            EXPECT_EQ(sent[b].to, want.to) << c.name << ", batch " << b;
            EXPECT_EQ(sent[b].segment, want.segment) << c.name << ", batch " << b;
            EXPECT_EQ(sent[b].bytes, bytes) << c.name << ", batch " << b;
            EXPECT_LE(sent[b].bytes.size(), c.limits.max_bytes) << c.name;
        }
    }
}

// With no packets, flush runs without a single add before it and must not call send with an empty
// batch.
TEST(GsoBatcher, FlushingAnEmptyRoundSendsNothing) {
    EXPECT_TRUE(run({1200}, 65536, {}).empty());
}

}  // namespace
}  // namespace qm::p2p
