// The relay's routing core: packets reach only the holder of their destination key, stamped with the
// sender's key; a second login replaces the first; floods and slow readers cost only themselves.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "p2p/relay/forwarder.hpp"
#include "p2p/relay/frame_reader.hpp"
#include "p2p/relay/out_queue.hpp"
#include "p2p/relay/token_bucket.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p::relay {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsValue;

// Drives the forwarder directly, with small numbers as client ids and times passed in by hand, so
// rates and limits can be checked exactly without sockets or waiting. Tests log clients in,
// forward packets between their keys, and read what was queued for a client through drain(), which
// decodes the byte stream back into frames. The token bucket and the output queue are also tested
// on their own at the end.
PeerId key_of(std::uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

// Every frame queued for `client`, decoded; packets copied out of the buffer they came in.
struct Received {
    std::vector<std::uint8_t> bytes;
    std::vector<Frame> frames;
    // A deque does not move its elements as it grows, so the views stay valid as long as this
    // object lives. A copy of a Received would have frames that still point into the original.
    std::deque<std::vector<std::uint8_t>> packets;  // what the packet frames' views point at
};
Received drain(Forwarder& forwarder, ClientId client) {
    Received out;
    for (auto chunk = forwarder.take_output(client, 1 << 20); !chunk.empty(); chunk = forwarder.take_output(client, 1 << 20))
        out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
    FrameReader reader;
    std::size_t fed = 0;
    while (fed < out.bytes.size()) {
        // push() reports how many bytes it took, which may be fewer than offered, so the complete
        // frames are read out before the rest is fed.
        fed += reader.push(std::span(out.bytes).subspan(fed));
        for (auto frame = reader.next(); frame && *frame; frame = reader.next()) {
            if (auto* recv = std::get_if<RecvPacket>(&**frame)) {
                auto& copy = out.packets.emplace_back(recv->packet.begin(), recv->packet.end());
                // The view is pointed at the copy before the frame is stored, because the reader
                // and its buffer are gone when drain() returns.
                recv->packet = copy;
            }
            out.frames.push_back(**frame);
        }
    }
    return out;
}

TEST(RelayForwarder, DeliversToTheKeyHolderStampedWithTheSender) {
    Forwarder forwarder;
    ASSERT_EQ(forwarder.login(1, key_of(0xA), 0ns).outcome, LoginOutcome::Accepted);
    ASSERT_EQ(forwarder.login(2, key_of(0xB), 0ns).outcome, LoginOutcome::Accepted);
    std::vector<std::uint8_t> packet(1200, 0x77);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xB), packet}, 1ms), ForwardOutcome::Forwarded);
    // A successful forward is silent towards the sender.
    EXPECT_FALSE(forwarder.has_output(1));
    auto got = drain(forwarder, 2);
    ASSERT_EQ(got.frames.size(), 1u);
    auto& recv = std::get<RecvPacket>(got.frames[0]);
    EXPECT_EQ(recv.source, key_of(0xA));
    EXPECT_TRUE(std::ranges::equal(recv.packet, packet));
    // Counts the packet's 1200 bytes without the framing around them.
    EXPECT_EQ(forwarder.counters().forwarded_bytes, 1200u);
    EXPECT_EQ(forwarder.forward(9, SendPacket{key_of(0xB), packet}, 1ms), ForwardOutcome::NotLoggedIn);
}

TEST(RelayForwarder, ASecondLoginReplacesTheFirst) {
    Forwarder forwarder;
    forwarder.login(1, key_of(0xA), 0ns);
    forwarder.login(2, key_of(0xB), 0ns);
    auto again = forwarder.login(3, key_of(0xB), 0ns);
    EXPECT_EQ(again.outcome, LoginOutcome::Replaced);
    EXPECT_EQ(again.replaced, ClientId{2});
    EXPECT_EQ(forwarder.key_of(2), std::nullopt);
    std::vector<std::uint8_t> packet(100, 1);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xB), packet}, 0ns), ForwardOutcome::Forwarded);
    EXPECT_FALSE(forwarder.has_output(2));
    EXPECT_EQ(drain(forwarder, 3).frames.size(), 1u);
    // The replaced connection's own logout later must not remove the new holder.
    forwarder.logout(2);
    EXPECT_EQ(forwarder.key_of(3), key_of(0xB));
    // Clients 1 and 3: the replaced connection no longer counts, and its late logout takes nothing
    // away.
    EXPECT_EQ(forwarder.clients(), 2u);
}

TEST(RelayForwarder, UnknownDestinationsAreToldOnceAndAgainAfterTheyCameAndWent) {
    Forwarder forwarder;
    forwarder.login(1, key_of(0xA), 0ns);
    std::vector<std::uint8_t> packet(100, 1);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xC), packet}, 0ns), ForwardOutcome::UnknownTold);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xC), packet}, 0ns), ForwardOutcome::Unknown);
    auto told = drain(forwarder, 1);
    // Two packets were sent but only one notice was queued, so a sender that keeps trying is not
    // answered each time.
    ASSERT_EQ(told.frames.size(), 1u);
    EXPECT_EQ(std::get<PeerUnknown>(told.frames[0]).destination, key_of(0xC));

    forwarder.login(2, key_of(0xC), 0ns);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xC), packet}, 0ns), ForwardOutcome::Forwarded);
    forwarder.logout(2);
    // The login of 0xC cleared the memory of having told client 1, so its absence is news again.
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xC), packet}, 0ns), ForwardOutcome::UnknownTold);
}

TEST(RelayForwarder, TheToldSetStaysBounded) {
    ForwarderLimits limits;
    limits.unknown_told_per_client = 4;
    // Rate and burst are set high so that only the told set decides the outcomes.
    limits.rate_bytes_per_second = 1'000'000'000;
    limits.burst_bytes = 1'000'000'000;
    Forwarder forwarder(limits);
    forwarder.login(1, key_of(0xA), 0ns);
    std::vector<std::uint8_t> packet(10, 1);
    // Tries 32 unknown keys, 0x10 to 0x2F; with room for four, 0x2C to 0x2F remain.
    for (std::uint8_t k = 0x10; k < 0x30; ++k) forwarder.forward(1, SendPacket{key_of(k), packet}, 0ns);
    // Only the last four keys are remembered: the first is told again.
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0x2F), packet}, 0ns), ForwardOutcome::Unknown);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0x10), packet}, 0ns), ForwardOutcome::UnknownTold);
}

TEST(RelayForwarder, AFloodingSenderIsLimitedAndOthersAreNot) {
    ForwarderLimits limits;
    limits.rate_bytes_per_second = 1'000'000;
    limits.burst_bytes = 10'000;
    // Large enough for all the packets that get through here, so refusals come from the rate and
    // not from a full queue.
    limits.queue_bytes = 1 << 20;
    Forwarder forwarder(limits);
    forwarder.login(1, key_of(0xA), 0ns);  // floods
    forwarder.login(2, key_of(0xB), 0ns);  // polite
    forwarder.login(3, key_of(0xC), 0ns);  // receives
    std::vector<std::uint8_t> packet(1000, 1);
    int flood_through = 0;
    for (int i = 0; i < 1000; ++i) {
        if (forwarder.forward(1, SendPacket{key_of(0xC), packet}, 0ns) == ForwardOutcome::Forwarded) ++flood_through;
    }
    // 10,000 bytes of burst divided by 1000 per packet. Only the packet itself is charged: with
    // framing counted, the tenth would not fit.
    EXPECT_EQ(flood_through, 10);  // the burst, nothing more within the same instant
    // Each sender has its own allowance, so client 2 still gets through to the same receiver at
    // the same instant.
    EXPECT_EQ(forwarder.forward(2, SendPacket{key_of(0xC), packet}, 0ns), ForwardOutcome::Forwarded);
    // A millisecond at 1 MB/s earns 1000 bytes: one more packet.
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xC), packet}, 1ms), ForwardOutcome::Forwarded);
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xC), packet}, 1ms), ForwardOutcome::RateLimited);
    // 990 refused in the loop and one more just above.
    EXPECT_EQ(forwarder.counters().rate_limited, 991u);
}

TEST(RelayForwarder, ASlowReaderLosesPacketsNotMemory) {
    ForwarderLimits limits;
    // Each frame takes 35 bytes more than its packet, and the queue limit counts them, unlike the
    // rate limit.
    limits.queue_bytes = 10 * 1035;  // ten frames of a 1000-byte packet
    limits.rate_bytes_per_second = 1'000'000'000;
    limits.burst_bytes = 1'000'000'000;
    Forwarder forwarder(limits);
    forwarder.login(1, key_of(0xA), 0ns);
    forwarder.login(2, key_of(0xB), 0ns);
    std::vector<std::uint8_t> packet(1000, 1);
    int queued = 0;
    for (int i = 0; i < 50; ++i) {
        if (forwarder.forward(1, SendPacket{key_of(0xB), packet}, 0ns) == ForwardOutcome::Forwarded) ++queued;
    }
    EXPECT_EQ(queued, 10);
    EXPECT_EQ(forwarder.counters().destination_full, 40u);
    EXPECT_EQ(drain(forwarder, 2).frames.size(), 10u);
    // Draining made room again; the earlier overflow leaves no lasting mark on the client.
    EXPECT_EQ(forwarder.forward(1, SendPacket{key_of(0xB), packet}, 0ns), ForwardOutcome::Forwarded);
}

TEST(RelayForwarder, RefusesLoginsBeyondItsClientLimit) {
    ForwarderLimits limits;
    limits.max_clients = 2;
    Forwarder forwarder(limits);
    forwarder.login(1, key_of(1), 0ns);
    forwarder.login(2, key_of(2), 0ns);
    EXPECT_EQ(forwarder.login(3, key_of(3), 0ns).outcome, LoginOutcome::Full);
    // Key 2 is already logged in, so the newcomer takes over its place and the count stays at two.
    EXPECT_EQ(forwarder.login(4, key_of(2), 0ns).outcome, LoginOutcome::Replaced) << "a replacement still fits";
    EXPECT_EQ(forwarder.clients(), 2u);
}

TEST(TokenBucket, RefillsAtItsRateUpToItsBurst) {
    TokenBucket bucket(1000, 500, 0ns);  // 1000 bytes a second, 500 at most
    EXPECT_TRUE(bucket.try_take(500, 0ns));
    EXPECT_FALSE(bucket.try_take(1, 0ns));
    // 1000 bytes a second is one byte per millisecond.
    EXPECT_EQ(bucket.available(1ms), 1u);
    EXPECT_EQ(bucket.available(1500us), 1u) << "half a byte waits for its other half";
    // Asking at 1.5 ms must not discard the half byte already earned, or this would still be 1.
    EXPECT_EQ(bucket.available(2ms), 2u);
    EXPECT_EQ(bucket.available(1h), 500u) << "no more than the burst";
    EXPECT_EQ(bucket.available(1ms), 500u) << "time going back refills nothing and takes nothing";
    // The rate and burst are near the top of the 64-bit range. After the bucket is emptied, the
    // longest time nanoseconds can hold passes, so a plain product of rate and time would
    // overflow; the result must stop at the burst.
    TokenBucket fast(~0ULL / 4, ~0ULL / 2, 0ns);
    EXPECT_TRUE(fast.try_take(~0ULL / 2, 0ns));
    EXPECT_EQ(fast.available(std::chrono::nanoseconds(~0ULL / 2)), ~0ULL / 2) << "no overflow";
}

TEST(OutQueue, BoundsBytesAndBatchesWholeFrames) {
    OutQueue queue(10);
    EXPECT_TRUE(queue.push({1, 2, 3, 4}));
    EXPECT_TRUE(queue.push({5, 6, 7}));
    // 7 bytes are queued and 4 more would make 11, over the limit of 10, so the whole frame is
    // dropped.
    EXPECT_FALSE(queue.push({8, 9, 10, 11}));
    // An empty frame is refused too, but not counted as dropped: the count below is still 1.
    EXPECT_FALSE(queue.push({}));
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(queue.bytes(), 7u);
    EXPECT_EQ(queue.take(5), (std::vector<std::uint8_t>{1, 2, 3, 4})) << "whole frames only";
    // The frame is larger than the 1 byte asked for. Holding it back would leave it at the head of
    // the queue for as long as the reader asks for so little.
    EXPECT_EQ(queue.take(1), (std::vector<std::uint8_t>{5, 6, 7})) << "at least one frame";
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
    // Exactly the limit still fits, once the earlier frames have been taken.
    EXPECT_TRUE(queue.push({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace qm::p2p::relay
