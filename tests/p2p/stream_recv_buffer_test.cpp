// A stream's receive side: how delivered bytes are read, what the end and a reset look like to the reader,
// and what stopping, resetting and discarding give back as credit.

#include "p2p/stream_recv_buffer.hpp"
#include "support/expected_matchers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qm::p2p {
namespace {

using ::qm::testing::HoldsError;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return out;
}

Bytes join(const std::vector<Bytes>& chunks) {
    Bytes out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

const StreamError kClosed{StreamErrorKind::ClosedStream, 0, {}};

TEST(StreamRecvBuffer, ReadsTakeOneToMaxBytesInOrderAndCountWhatTheyConsumed) {
    StreamRecvBuffer buffer;
    const Bytes first = pattern(1000, 1), second = pattern(20'000, 2);
    buffer.on_data(first, false);
    buffer.on_data(second, false);  // does not fit the first block: a block of its own
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    auto small = buffer.read(10);
    ASSERT_TRUE(small && *small);
    EXPECT_EQ((*small)->data, Bytes(stream.begin(), stream.begin() + 10));
    EXPECT_EQ((*small)->consumed, 10u);
    // Across the end of a block, never more than asked.
    auto across = buffer.read(1500);
    ASSERT_TRUE(across && *across);
    EXPECT_EQ((*across)->data, Bytes(stream.begin() + 10, stream.begin() + 1510));
    EXPECT_EQ(buffer.buffered(), stream.size() - 1510);
    // Chunks start where reading stopped.
    auto chunks = buffer.read_chunks(8);
    ASSERT_TRUE(chunks && *chunks);
    ASSERT_EQ((*chunks)->data.size(), 1u);
    EXPECT_EQ((*chunks)->data[0], Bytes(stream.begin() + 1510, stream.end()));
    EXPECT_EQ((*chunks)->consumed, stream.size() - 1510);
    EXPECT_EQ(buffer.buffered(), 0u);
    EXPECT_EQ(buffer.read(100), std::nullopt);  // nothing yet, and not the end
    EXPECT_EQ(buffer.read_chunks(8), std::nullopt);
}

TEST(StreamRecvBuffer, SmallDeliveriesShareBlocksAndAWholeBlockIsHandedOverAsItIs) {
    StreamRecvBuffer buffer;
    for (std::uint8_t i = 0; i < 20; ++i) buffer.on_data(pattern(1000, i), false);  // 16 fit one block
    auto chunks = buffer.read_chunks(1);
    ASSERT_TRUE(chunks && *chunks);
    ASSERT_EQ((*chunks)->data.size(), 1u);
    EXPECT_EQ((*chunks)->data[0].size(), 16'000u);
    auto whole = buffer.read(StreamRecvBuffer::kBlock);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->data.size(), 4000u);
    EXPECT_EQ((*whole)->data.capacity(), StreamRecvBuffer::kBlock);  // the block itself, not a copy
    Bytes expected;
    for (std::uint8_t i = 16; i < 20; ++i) {
        auto part = pattern(1000, i);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ((*whole)->data, expected);
}

TEST(StreamRecvBuffer, TheEndIsAnEmptyResultOnceEveryByteWasRead) {
    StreamRecvBuffer buffer;
    buffer.on_data(pattern(30, 1), true);
    EXPECT_EQ(buffer.state(), RecvState::DataRecvd);
    EXPECT_TRUE(buffer.ended());
    auto zero = buffer.read(0);  // takes nothing; at a known end, reports it
    ASSERT_TRUE(zero && *zero);
    EXPECT_TRUE((*zero)->data.empty());
    EXPECT_EQ(buffer.buffered(), 30u);

    auto chunks = buffer.read_chunks(4);
    ASSERT_TRUE(chunks && *chunks);
    EXPECT_EQ(join((*chunks)->data), pattern(30, 1));
    EXPECT_EQ(buffer.state(), RecvState::DataRead);
    for (int again = 0; again < 2; ++again) {
        auto end = buffer.read(10);
        ASSERT_TRUE(end && *end);
        EXPECT_TRUE((*end)->data.empty());
        EXPECT_EQ((*end)->consumed, 0u);
        auto no_chunks = buffer.read_chunks(4);
        ASSERT_TRUE(no_chunks && *no_chunks);
        EXPECT_TRUE((*no_chunks)->data.empty());
    }

    StreamRecvBuffer bare;  // a FIN after everything was read
    bare.on_data(pattern(5, 1), false);
    ASSERT_TRUE(bare.read(5));
    EXPECT_EQ(bare.read(0), std::nullopt);
    bare.on_data({}, true);
    EXPECT_EQ(bare.state(), RecvState::DataRead);
}

TEST(StreamRecvBuffer, AResetDropsWhatIsUnreadAndEveryLaterReadReportsItsCode) {
    StreamRecvBuffer buffer;
    buffer.on_data(pattern(500, 1), false);
    EXPECT_EQ(buffer.on_reset(9), 500u);
    EXPECT_EQ(buffer.state(), RecvState::ResetRecvd);
    EXPECT_TRUE(buffer.ended());
    const StreamError reset{StreamErrorKind::Reset, 9, {}};
    EXPECT_THAT(buffer.read(10), HoldsError(reset));
    EXPECT_EQ(buffer.state(), RecvState::ResetRead);
    EXPECT_THAT(buffer.read_chunks(10), HoldsError(reset));
    EXPECT_EQ(buffer.on_reset(10), 0u);  // one reset only
    EXPECT_EQ(buffer.reset_code(), 9u);

    StreamRecvBuffer finished;  // the end arrived but was not all read: the reset still counts
    finished.on_data(pattern(40, 1), true);
    EXPECT_EQ(finished.on_reset(3), 40u);
    EXPECT_THAT(finished.read(10), HoldsError((StreamError{StreamErrorKind::Reset, 3, {}})));

    StreamRecvBuffer read_out;  // after everything was read there is nothing left to reset
    read_out.on_data(pattern(40, 1), true);
    ASSERT_TRUE(read_out.read(40));
    EXPECT_EQ(read_out.on_reset(3), 0u);
    EXPECT_EQ(read_out.state(), RecvState::DataRead);
}

TEST(StreamRecvBuffer, StoppingDropsUnreadAndLaterBytesOnlyWhileTheStreamIsStillOpen) {
    StreamRecvBuffer open;
    open.on_data(pattern(300, 1), false);
    EXPECT_EQ(open.stop_reading(), 300u);
    EXPECT_TRUE(open.read_stopped());
    EXPECT_EQ(open.stop_reading(), std::nullopt);         // once
    EXPECT_EQ(open.on_data(pattern(50, 2), false), 50u);  // not kept: credit for the caller to give back
    EXPECT_EQ(open.buffered(), 0u);
    EXPECT_THAT(open.read(10), HoldsError(kClosed));
    EXPECT_THAT(open.read_chunks(10), HoldsError(kClosed));
    open.on_reset(4);  // the peer's answer still reaches the reader
    EXPECT_THAT(open.read(10), HoldsError((StreamError{StreamErrorKind::Reset, 4, {}})));

    StreamRecvBuffer finished;  // every byte already arrived: nothing to stop, the bytes stay readable
    finished.on_data(pattern(300, 1), true);
    EXPECT_EQ(finished.stop_reading(), std::nullopt);
    auto rest = finished.read(1000);
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ((*rest)->data.size(), 300u);

    StreamRecvBuffer reset;
    reset.on_reset(1);
    EXPECT_EQ(reset.stop_reading(), std::nullopt);
}

TEST(StreamRecvBuffer, DiscardingReturnsTheUnreadBytesAndEndsAFinishedStream) {
    StreamRecvBuffer open;
    open.on_data(pattern(70, 1), false);
    ASSERT_TRUE(open.read(20));
    EXPECT_EQ(open.discard(), 50u);
    EXPECT_EQ(open.state(), RecvState::Recv);
    EXPECT_FALSE(open.ended());
    EXPECT_EQ(open.stop_reading(), 0u);  // what release does next: a STOP_SENDING is due

    StreamRecvBuffer finished;
    finished.on_data(pattern(70, 1), true);
    EXPECT_EQ(finished.discard(), 70u);
    EXPECT_EQ(finished.state(), RecvState::DataRead);
}

TEST(StreamRecvBuffer, AppendingCopiesWhatWaitsThenLandsLaterBytesInTheCallersBufferUpToItsLimit) {
    StreamRecvBuffer buffer;
    const Bytes stream = pattern(40'000, 3);
    const std::span<const std::uint8_t> all(stream);
    buffer.on_data(all.first(100), false);
    std::vector<std::uint8_t> out{0xee};  // what the caller already holds stays in front
    auto first = buffer.read_append(out, 1 + 30'000);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->data, 100u);
    EXPECT_EQ((*first)->consumed, 100u);
    EXPECT_TRUE(buffer.landing());
    EXPECT_EQ(buffer.read_append(out, 1 + 30'000), std::nullopt);  // nothing new yet

    // Later bytes go straight into `out`, but only up to the limit: the rest waits in blocks.
    buffer.on_data(all.subspan(100, 20'000), false);
    EXPECT_EQ(out.size(), 1u + 20'100u);
    EXPECT_EQ(buffer.buffered(), 20'000u);  // landed, not yet reported
    buffer.on_data(all.subspan(20'100, 19'900), true);
    EXPECT_EQ(out.size(), 1u + 30'000u);
    EXPECT_FALSE(buffer.landing());
    auto landed = buffer.read_append(out, 1 + 30'000);
    ASSERT_TRUE(landed && *landed);
    EXPECT_EQ((*landed)->data, 29'900u);
    EXPECT_EQ((*landed)->consumed, 29'900u);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), Bytes(stream.begin(), stream.begin() + 30'000));
    EXPECT_EQ(out.front(), 0xee);
    // A full buffer takes nothing more; the bytes past the limit are read as usual, then the end.
    auto full = buffer.read_append(out, 1 + 30'000);
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->data, 0u);
    auto rest = buffer.read_chunks(16);
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(join((*rest)->data), Bytes(stream.begin() + 30'000, stream.end()));
    EXPECT_EQ(buffer.state(), RecvState::DataRead);
}

TEST(StreamRecvBuffer, LandedBytesAreCountedOnceWhicheverWayTheLandingEnds) {
    const Bytes bytes = pattern(500, 4);
    std::vector<std::uint8_t> out;
    auto landing = [&](StreamRecvBuffer& buffer) {
        out.clear();
        EXPECT_EQ(buffer.read_append(out, 10'000), std::nullopt);
        buffer.on_data(bytes, false);
        EXPECT_EQ(out.size(), 500u);
        EXPECT_EQ(buffer.buffered(), 500u);
    };
    {  // by hand: no later byte lands, and the landed ones are the caller's
        StreamRecvBuffer buffer;
        landing(buffer);
        EXPECT_EQ(buffer.end_landing(), 500u);
        EXPECT_EQ(buffer.end_landing(), 0u);
        buffer.on_data(bytes, true);
        EXPECT_EQ(out.size(), 500u);
        auto read = buffer.read(1000);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->consumed, 500u);
    }
    {  // by another read, which counts them with what it takes
        StreamRecvBuffer buffer;
        landing(buffer);
        auto end = buffer.read(10);
        EXPECT_EQ(end, std::nullopt);  // nothing waits in blocks: not yet the end either
        buffer.on_data(bytes, false);
        EXPECT_EQ(out.size(), 500u);
        auto read = buffer.read(1000);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->data, bytes);
        EXPECT_EQ((*read)->consumed, 1000u);
    }
    {  // by the end of the stream: the next read reports them, then the end
        StreamRecvBuffer buffer;
        landing(buffer);
        buffer.on_data({}, true);
        EXPECT_EQ(buffer.state(), RecvState::DataRecvd);
        auto last = buffer.read_append(out, 10'000);
        ASSERT_TRUE(last && *last);
        EXPECT_EQ((*last)->data, 500u);
        EXPECT_EQ(buffer.state(), RecvState::DataRead);
        auto end = buffer.read_append(out, 10'000);
        ASSERT_TRUE(end && *end);
        EXPECT_EQ((*end)->data, 0u);
    }
    {  // by a reset or a stop: unreported landed bytes are dropped with the rest, for the credit
        StreamRecvBuffer reset;
        landing(reset);
        EXPECT_EQ(reset.on_reset(9), 500u);
        EXPECT_THAT(reset.read_append(out, 10'000), HoldsError((StreamError{StreamErrorKind::Reset, 9, {}})));
        StreamRecvBuffer stopped;
        landing(stopped);
        EXPECT_EQ(stopped.stop_reading(), std::optional<std::size_t>(500u));
        EXPECT_EQ(stopped.on_data(bytes, false), 500u);
        EXPECT_EQ(out.size(), 500u);
    }
}

TEST(StreamRecvBuffer, BytesAfterTheEndOrAResetAreNotKept) {
    StreamRecvBuffer finished;
    finished.on_data(pattern(30, 1), true);
    EXPECT_EQ(finished.on_data(pattern(20, 2), false), 20u);
    EXPECT_EQ(finished.buffered(), 30u);
    auto rest = finished.read_chunks(8);
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(join((*rest)->data), pattern(30, 1));
    EXPECT_EQ(finished.state(), RecvState::DataRead);

    StreamRecvBuffer reset;
    reset.on_data(pattern(30, 1), false);
    EXPECT_EQ(reset.on_reset(5), 30u);
    EXPECT_EQ(reset.on_data(pattern(20, 2), true), 20u);
    EXPECT_EQ(reset.buffered(), 0u);
    EXPECT_EQ(reset.state(), RecvState::ResetRecvd);
}

}  // namespace
}  // namespace qm::p2p
