// A stream's send side: what the send loop is given, when the FIN may go, what acknowledgements free, and
// the send states the application's calls and the transport's reports lead to.

#include "p2p/stream_send_buffer.hpp"
#include "support/expected_matchers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qm::p2p {
namespace {

using ::qm::testing::HoldsError;

// Byte i is i * 13 + seed modulo 256, so pattern(100, 1) starts 1, 14, 27. As 13 is odd, values
// repeat only after 256 bytes: a slice taken a few bytes off, or from a chunk with another seed,
// compares unequal.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return out;
}

// The send loop's view: what unsent() lists, joined, and whether the FIN may go with it.
struct Listed {
    Bytes bytes;
    // Kept beside the bytes because it shows where chunk borders fall and when the slot limit, not
    // the data, ended the listing.
    std::size_t spans{0};
    bool fin{false};
};

// Works on a const buffer, so listing moves nothing: two calls in a row give the same bytes, and
// only mark_sent() advances the send position. max_spans is the number of slots offered, and so
// the most chunks one listing can cover.
Listed list(const StreamSendBuffer& buffer, std::size_t max_spans = 16) {
    std::vector<std::span<const std::uint8_t>> spans(max_spans);
    auto unsent = buffer.unsent(spans);
    Listed out;
    out.spans = unsent.count;
    out.fin = unsent.fin;
    for (std::size_t i = 0; i < unsent.count; ++i)
        out.bytes.insert(out.bytes.end(), spans[i].begin(), spans[i].end());
    return out;
}

// GoogleTest builds a new fixture for each test, so neither spare memory nor stream state carries
// over. Tests that need several streams declare local buffers and still acknowledge into pool_.
class StreamSendBufferTest : public ::testing::Test {
  protected:
    SendBufferPool pool_{8 * 1024 * 1024};
    StreamSendBuffer buffer_;
};

TEST_F(StreamSendBufferTest, SendsFromTheSentOffsetAndFreesChunksOnlyWhenWhollyAcknowledged) {
    auto shared = std::make_shared<const Bytes>(pattern(300, 2));
    buffer_.write(pattern(100, 1));
    // The slice starts and ends inside the shared buffer, so sending the whole buffer by mistake
    // would show. The chunks now cover stream offsets 0 to 100, 100 to 300 and 300 to 310.
    buffer_.write_shared(shared, std::span(*shared).subspan(50, 200));
    buffer_.write(pattern(10, 3));
    EXPECT_EQ(buffer_.state(), SendState::Ready);
    EXPECT_EQ(buffer_.write_offset(), 310u);

    Bytes stream = pattern(100, 1);
    stream.insert(stream.end(), shared->begin() + 50, shared->begin() + 250);
    auto tail = pattern(10, 3);
    stream.insert(stream.end(), tail.begin(), tail.end());

    auto first = list(buffer_);
    EXPECT_EQ(first.bytes, stream);
    EXPECT_EQ(first.spans, 3u);
    EXPECT_FALSE(first.fin);  // nobody asked for one
    // 150 is the first chunk plus 50 bytes of the slice. What stays unsent is 150 bytes of the
    // slice and the 10-byte tail: 160 bytes in two spans.
    buffer_.mark_sent(150);   // ends inside the shared slice
    EXPECT_EQ(buffer_.state(), SendState::Send);
    auto second = list(buffer_);
    EXPECT_EQ(second.bytes, Bytes(stream.begin() + 150, stream.end()));
    EXPECT_EQ(second.spans, 2u);

    // A range that ends inside a chunk frees nothing: the chunk is held, and counted, whole.
    EXPECT_EQ(buffer_.on_acked(0, 60, pool_), 0u);
    EXPECT_EQ(buffer_.acked_offset(), 60u);
    EXPECT_EQ(buffer_.base_offset(), 0u);
    EXPECT_EQ(buffer_.unacked_bytes(), 310u);
    // These 40 bytes complete the first chunk, and the result is its full 100 bytes, since the 60
    // acknowledged earlier freed nothing. A caller adding up the results therefore counts each
    // chunk once.
    EXPECT_EQ(buffer_.on_acked(60, 40, pool_), 100u);
    EXPECT_EQ(buffer_.base_offset(), 100u);
    EXPECT_EQ(buffer_.on_acked(0, 100, pool_), 0u);  // already covered
    EXPECT_EQ(list(buffer_).bytes, second.bytes);    // acknowledgements do not move the send position

    buffer_.mark_sent(160);
    EXPECT_FALSE(buffer_.wants_to_send());
    EXPECT_EQ(buffer_.on_acked(100, 210, pool_), 210u);
    EXPECT_EQ(buffer_.unacked_bytes(), 0u);
    EXPECT_EQ(buffer_.state(), SendState::Send);  // no FIN yet: the stream goes on
    EXPECT_FALSE(buffer_.done());
}

TEST_F(StreamSendBufferTest, TheFinGoesOnlyWithTheWriteThatHoldsTheLastChunkOfARepeatedSharedBuffer) {
    // Forty slices of one buffer end at the same address: only counting tells the last one apart.
    auto shared = std::make_shared<const Bytes>(pattern(10, 5));
    // 400 bytes in 40 chunks. With 16 slots per listing they go as 16, 16 and 8 chunks, so the
    // first two listings must hold the FIN back although their last span ends where the final one
    // does.
    for (int i = 0; i < 40; ++i) buffer_.write_shared(shared, *shared);
    ASSERT_TRUE(buffer_.finish());

    for (int write = 0; write < 2; ++write) {
        auto listed = list(buffer_);
        EXPECT_EQ(listed.spans, 16u);
        EXPECT_FALSE(listed.fin) << write;
        buffer_.mark_sent(listed.bytes.size());
        EXPECT_EQ(buffer_.state(), SendState::Send);
    }
    auto last = list(buffer_);
    EXPECT_EQ(last.spans, 8u);
    EXPECT_TRUE(last.fin);
    // The transport took less than all of it: the FIN did not go, and is offered again.
    buffer_.mark_sent(75);
    EXPECT_EQ(buffer_.state(), SendState::Send);
    // 75 of the 80 listed bytes went, so the stream stands at 395, halfway through the fortieth
    // slice, and the listing must resume at byte 5 of the shared buffer.
    auto rest = list(buffer_);
    EXPECT_EQ(rest.bytes, Bytes(shared->begin() + 5, shared->end()));
    EXPECT_TRUE(rest.fin);
    buffer_.mark_sent(5);
    EXPECT_EQ(buffer_.state(), SendState::DataSent);
    EXPECT_FALSE(buffer_.wants_to_send());

    // 40 slices and the local pointer make 41 owners. Sending alone releases none of them.
    EXPECT_EQ(shared.use_count(), 41);  // every slice holds the buffer until acknowledged
    // One byte short of the end: 39 slices are fully covered, but the last is not, so the stream
    // cannot count as delivered yet.
    buffer_.on_acked(0, 399, pool_);
    EXPECT_EQ(buffer_.state(), SendState::DataSent);
    buffer_.on_acked(399, 1, pool_);
    EXPECT_EQ(buffer_.state(), SendState::DataRecvd);
    EXPECT_TRUE(buffer_.done());
    EXPECT_EQ(shared.use_count(), 1);
}

// Where the state lands once the FIN goes depends on the bytes alone: with none outstanding it is
// DataRecvd at once, otherwise DataSent until they are acknowledged.
TEST_F(StreamSendBufferTest, AFinAfterTheLastByteTravelsAloneAndNeedsNoAcknowledgementOfItsOwn) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool acked_before_fin;
        SendState after_fin;
    };
    for (const auto& c : {Case{"empty stream", 0, false, SendState::DataRecvd},
                          Case{"bytes in flight", 20, false, SendState::DataSent},
                          Case{"bytes acknowledged", 20, true, SendState::DataRecvd}}) {
        StreamSendBuffer buffer;
        if (c.bytes) {
            buffer.write(pattern(c.bytes, 1));
            buffer.mark_sent(c.bytes);
        }
        // Has to come before finish(): the case is about a stream whose bytes are all acknowledged
        // while it is still open.
        if (c.acked_before_fin) buffer.on_acked(0, c.bytes, pool_);
        ASSERT_TRUE(buffer.finish()) << c.name;
        EXPECT_TRUE(buffer.wants_to_send()) << c.name;
        auto listed = list(buffer);
        EXPECT_EQ(listed.spans, 0u) << c.name;
        EXPECT_TRUE(listed.fin) << c.name;
        // A count of zero is still a real report here: it records that the lone FIN went, and
        // wants_to_send() turns false only after it.
        buffer.mark_sent(0);
        EXPECT_EQ(buffer.state(), c.after_fin) << c.name;
        EXPECT_FALSE(buffer.wants_to_send()) << c.name;
    }
}

TEST_F(StreamSendBufferTest, FinishingResettingAndThePeersStopEndWritingWithTheirOwnErrors) {
    const StreamError closed{StreamErrorKind::ClosedStream, 0, {}};
    StreamSendBuffer finished;
    // finish() only asks for the FIN; no mark_sent() follows, so it is still waiting. Writing is
    // closed from this call on all the same.
    ASSERT_TRUE(finished.finish());
    EXPECT_THAT(finished.writable(), HoldsError(closed));
    EXPECT_THAT(finished.finish(), HoldsError(closed));
    EXPECT_TRUE(finished.reset());  // not yet acknowledged: it can still be abandoned

    StreamSendBuffer reset;
    reset.write(pattern(10, 1));
    EXPECT_TRUE(reset.reset());
    EXPECT_FALSE(reset.reset());  // one reset only
    EXPECT_EQ(reset.state(), SendState::ResetSent);
    EXPECT_THAT(reset.writable(), HoldsError(closed));
    EXPECT_FALSE(reset.wants_to_send());  // queued bytes are never sent now
    EXPECT_EQ(list(reset).spans, 0u);
    reset.on_stop_sending(3);  // a STOP_SENDING crossing our reset changes nothing
    EXPECT_EQ(reset.stop_code(), std::nullopt);

    StreamSendBuffer stopped;
    stopped.write(pattern(10, 1));
    stopped.mark_sent(10);
    stopped.on_stop_sending(7);
    // The peer's stop leads to ResetSent without a call to reset(), and its code 7 is what later
    // writers are told instead of ClosedStream.
    EXPECT_EQ(stopped.state(), SendState::ResetSent);
    EXPECT_THAT(stopped.writable(), HoldsError((StreamError{StreamErrorKind::Stopped, 7, {}})));
    EXPECT_THAT(stopped.finish(), HoldsError((StreamError{StreamErrorKind::Stopped, 7, {}})));
    EXPECT_FALSE(stopped.reset());  // the transport already answered with one

    // With the FIN sent and all 10 bytes acknowledged the state is final, so neither a local reset
    // nor a late stop may change it or leave a code behind.
    StreamSendBuffer delivered;
    delivered.write(pattern(10, 1));
    ASSERT_TRUE(delivered.finish());
    delivered.mark_sent(10);
    delivered.on_acked(0, 10, pool_);
    EXPECT_FALSE(delivered.reset());
    delivered.on_stop_sending(7);
    EXPECT_EQ(delivered.state(), SendState::DataRecvd);
    EXPECT_EQ(delivered.stop_code(), std::nullopt);
}

// Each row brings a 200-byte stream to one point of its life and then closes it. Closing must
// empty the buffer in every row; the final state and the stop code are what differ.
TEST_F(StreamSendBufferTest, CloseLetsEveryByteGoAndTakesItsCodeAsAStopOnlyWhereNobodyEndedTheStream) {
    enum class Before { Sending, FinInFlight, ResetHere, StoppedByPeer, Delivered };
    struct Case {
        const char* name;
        Before before;
        std::optional<std::uint64_t> code;
        SendState state;
        std::optional<std::uint64_t> stop;
    };
    const Case cases[] = {
        {"sending, closed with a code", Before::Sending, 9, SendState::ResetRecvd, 9},
        {"sending, closed without one", Before::Sending, std::nullopt, SendState::ResetRecvd, std::nullopt},
        {"FIN in flight", Before::FinInFlight, 4, SendState::ResetRecvd, 4},
        {"reset here: the code is ours", Before::ResetHere, 5, SendState::ResetRecvd, std::nullopt},
        {"stopped: the first code stays", Before::StoppedByPeer, 8, SendState::ResetRecvd, 7},
        {"delivered", Before::Delivered, 3, SendState::DataRecvd, std::nullopt},
    };
    for (const auto& c : cases) {
        StreamSendBuffer buffer;
        auto shared = std::make_shared<const Bytes>(pattern(100, 2));
        buffer.write(pattern(100, 1));
        buffer.write_shared(shared, *shared);
        bool finish = c.before == Before::FinInFlight || c.before == Before::Delivered;
        if (finish) {
            ASSERT_TRUE(buffer.finish());
        }
        // Ends 50 bytes into the shared chunk. Rows without a finish() keep 50 unsent bytes, which
        // closing must give up as well; the finished rows send them next, and the FIN with them.
        buffer.mark_sent(150);
        if (c.before == Before::FinInFlight || c.before == Before::Delivered) buffer.mark_sent(50);
        if (c.before == Before::Delivered) buffer.on_acked(0, 200, pool_);
        if (c.before == Before::ResetHere) {
            ASSERT_TRUE(buffer.reset());
        }
        if (c.before == Before::StoppedByPeer) buffer.on_stop_sending(7);
        // Read before closing, which sets the count to zero. It includes unsent bytes: the Sending
        // rows hold all 200, while the delivered row holds 0.
        std::uint64_t held = buffer.unacked_bytes();

        EXPECT_EQ(buffer.on_closed(c.code), held) << c.name;
        EXPECT_EQ(buffer.state(), c.state) << c.name;
        EXPECT_EQ(buffer.stop_code(), c.stop) << c.name;
        EXPECT_EQ(buffer.unacked_bytes(), 0u) << c.name;
        EXPECT_EQ(shared.use_count(), 1) << c.name;
        EXPECT_TRUE(buffer.done()) << c.name;
        EXPECT_FALSE(buffer.wants_to_send()) << c.name;
    }
}

TEST_F(StreamSendBufferTest, AcknowledgedOwnedBuffersGoToThePoolForReuse) {
    Bytes large = pool_.take(SendBufferPool::kMinReused);
    large.assign(SendBufferPool::kMinReused, 1);
    // Taken after assign(), which could have reallocated. Moving a vector keeps its allocation, so
    // this address identifies the buffer through the stream and the pool.
    const auto* memory = large.data();
    buffer_.write(std::move(large));
    buffer_.mark_sent(SendBufferPool::kMinReused);
    EXPECT_EQ(pool_.spare_bytes(), 0u);
    buffer_.on_acked(0, SendBufferPool::kMinReused, pool_);
    EXPECT_EQ(pool_.spare_bytes(), SendBufferPool::kMinReused);
    // Together with the spare count above, the equal address shows that the pool hands out the
    // same allocation again.
    EXPECT_EQ(pool_.take(SendBufferPool::kMinReused).data(), memory);
}

TEST_F(StreamSendBufferTest, UnsentBytesFollowTheStreamWhateverTheChunkSendAndAcknowledgementSizes) {
    // Writes, sends and acknowledgements of changing sizes, interleaved: the listed bytes always continue
    // the stream exactly at the sent offset (debug builds also check every invariant on the way).
    std::uint32_t seed = 12345;
    // A fixed seed makes each run, and so each failure, repeatable. The unsigned product wraps at
    // 32 bits by definition, the weak low eight bits are dropped, and the result lies in 0 to
    // bound - 1.
    auto next = [&](std::uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    auto shared = std::make_shared<const Bytes>(pattern(5000, 9));
    Bytes stream;
    for (int round = 0; round < 400; ++round) {
        if (round < 300) {
            if (next(2) == 0) {
                Bytes owned = pattern(1 + next(3000), static_cast<std::uint8_t>(round));
                stream.insert(stream.end(), owned.begin(), owned.end());
                buffer_.write(std::move(owned));
            } else {
                // The offset is at most 3999 and the size at most 1000, so a slice ends by 4999
                // and stays inside the 5000-byte buffer.
                std::size_t at = next(4000), size = 1 + next(1000);
                auto slice = std::span(*shared).subspan(at, size);
                stream.insert(stream.end(), slice.begin(), slice.end());
                buffer_.write_shared(shared, slice);
            }
        }
        // The last 100 rounds add nothing and only drain, so the FIN is asked for while sends and
        // acknowledgements may still be behind.
        if (round == 300) {
            ASSERT_TRUE(buffer_.finish());
        }
        // One to four slots, so the listing is often just the front part of what waits; the check
        // below compares only as many bytes as were listed.
        auto listed = list(buffer_, 1 + next(4));
        std::uint64_t sent = buffer_.sent_offset();
        ASSERT_EQ(listed.bytes,
                  Bytes(stream.begin() + static_cast<std::ptrdiff_t>(sent),
                        stream.begin() + static_cast<std::ptrdiff_t>(sent + listed.bytes.size())))
            << "round " << round;
        if (buffer_.wants_to_send())
            buffer_.mark_sent(std::min<std::uint64_t>(listed.bytes.size(), next(5000)));
        std::uint64_t acked = buffer_.acked_offset();
        // Starts at the acknowledged offset and is capped at the sent one, so unsent bytes are
        // never acknowledged. The length can be 0.
        buffer_.on_acked(acked, std::min<std::uint64_t>(buffer_.sent_offset() - acked, next(4000)), pool_);
    }
    while (buffer_.wants_to_send()) buffer_.mark_sent(list(buffer_, 64).bytes.size());
    // The loop above runs until the FIN has gone too, if need be in a last pass with no bytes.
    // This covers whatever is still in flight in one range.
    buffer_.on_acked(buffer_.acked_offset(), buffer_.sent_offset() - buffer_.acked_offset(), pool_);
    EXPECT_EQ(buffer_.write_offset(), stream.size());
    EXPECT_EQ(buffer_.state(), SendState::DataRecvd);
}

}  // namespace
}  // namespace qm::p2p
