// The frame readers over real streams: the ngtcp2 implementation on loopback and the in-memory fake, on a
// virtual clock so that deadlines are reached without sleeping.
#include "transport/frames/frame_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/frames/frame_test_support.hpp"
#include "p2p/harness.hpp"
#include "rt/timer.hpp"
#include "support/expected_matchers.hpp"
#include "transport/frames/frame_pipeline.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Task;
using p2p::testing::HarnessFactory;
using frame_testing::payload_of;
using frame_testing::signed_frame;

enum class Ending { Finish, Reset, Open };

struct StreamCase {
    const char* name;
    Bytes bytes;
    Ending ending;
    FrameStreamOutcome outcome;
    std::optional<std::uint64_t> stop_code;  // what the sender sees; none: not stopped
    // A stream that broke the format: the decoding error handed on, and how many of its bytes.
    std::optional<proto::ErrorKind> format_error{};
    std::size_t handed_on{0};
};

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}
Bytes cut(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

class FrameReaders : public ::testing::TestWithParam<HarnessFactory> {
  protected:
    void SetUp() override {
        harness_ = GetParam()();
        clock_ = harness_->use_virtual_clock();
        pair_ = p2p::testing::connect_pair(*harness_);
        ASSERT_TRUE(pair_.client && pair_.server);
    }
    asio::io_context& io() { return harness_->io(); }

    // Opens a stream, writes `bytes` and ends it as asked; keeps the stream for its stop code.
    Task<std::unique_ptr<p2p::SendStream>> send(Bytes bytes, Ending ending) {
        auto stream = co_await pair_.client->open_uni();
        EXPECT_TRUE(stream.has_value());
        if (!stream) co_return nullptr;
        if (!bytes.empty()) {
            EXPECT_TRUE(co_await (*stream)->write_all(bytes));
        }
        if (ending == Ending::Finish) {
            EXPECT_TRUE((*stream)->finish());
        }
        if (ending == Ending::Reset) {
            // Let the written bytes arrive first, as a reset in the middle of a payload would.
            co_await rt::sleep_for(5ms);
            (*stream)->reset(77);
        }
        co_return std::move(*stream);
    }

    std::unique_ptr<p2p::testing::Harness> harness_;
    std::shared_ptr<rt::VirtualClock> clock_;
    p2p::testing::Pair pair_;
};

TEST_P(FrameReaders, EachStreamGivesOneEventAndTheRightStop) {
    const Bytes good = signed_frame(5, payload_of(3000));
    Bytes extra = good;
    extra.push_back(0);
    // A stream the sender finished is acknowledged in full before a stop can reach it, so the stop code is
    // checked on streams the sender keeps open.
    using proto::ErrorKind;
    const std::vector<StreamCase> cases = {
        {"valid frame", good, Ending::Finish, FrameStreamOutcome::Frame, std::nullopt},
        {"one byte after the frame", extra, Ending::Open, FrameStreamOutcome::Malformed, 2, ErrorKind::TrailingBytes,
         good.size()},
        {"one byte after the frame, finished", extra, Ending::Finish, FrameStreamOutcome::Malformed, std::nullopt,
         ErrorKind::TrailingBytes, good.size()},
        {"ends inside the header", cut(good, 91), Ending::Finish, FrameStreamOutcome::Malformed, std::nullopt,
         ErrorKind::Truncated, 91},
        {"ends before the last payload byte", cut(good, good.size() - 1), Ending::Finish,
         FrameStreamOutcome::Malformed, std::nullopt, ErrorKind::LengthOutOfRange, good.size() - 1},
        {"version 3", with_byte(good, 0, 3), Ending::Open, FrameStreamOutcome::VersionMismatch, 2,
         ErrorKind::BadFrameHeader, 92},
        {"codec 0", with_byte(good, 1, 0), Ending::Open, FrameStreamOutcome::Malformed, 2, ErrorKind::UnknownCodec,
         92},
        {"no bytes at all", {}, Ending::Finish, FrameStreamOutcome::Malformed, std::nullopt, ErrorKind::Truncated, 0},
        {"reset in the middle of the payload", cut(good, 92 + 1500), Ending::Reset, FrameStreamOutcome::Reset,
         std::nullopt},
        {"never completes", cut(good, 500), Ending::Open, FrameStreamOutcome::TimedOut, 1},
    };
    auto pipeline = start_frame_stream_pipeline(pair_.server, io().get_executor(), 1s);
    auto pool = pipeline.pool().lock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = p2p::testing::run(io(), send(c.bytes, c.ending));
        ASSERT_TRUE(stream);
        auto event = p2p::testing::run(io(), pipeline.events().recv());
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->outcome, c.outcome);
        if (c.outcome == FrameStreamOutcome::Frame) {
            ASSERT_TRUE(event->frame.payload.owner);
            EXPECT_EQ(event->frame.header.frame_seq, 5u);
            Bytes whole(event->frame.header_bytes.bytes.begin(), event->frame.header_bytes.bytes.end());
            whole.insert(whole.end(), event->frame.payload.bytes.begin(), event->frame.payload.bytes.end());
            EXPECT_EQ(whole, c.bytes);
            EXPECT_EQ(event->frame.format_error, std::nullopt);
        }
        // A stream that broke the format is handed on with what was read, for the watch to judge.
        EXPECT_EQ(event->frame.format_error, c.format_error);
        if (c.format_error) {
            EXPECT_EQ(event->frame.header_bytes.size(), std::min<std::size_t>(c.handed_on, 92));
            Bytes read(event->frame.header_bytes.bytes.begin(), event->frame.header_bytes.bytes.end());
            read.insert(read.end(), event->frame.payload.bytes.begin(), event->frame.payload.bytes.end());
            EXPECT_EQ(read, Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.handed_on)));
        }
        if (c.stop_code) {
            auto stopped = p2p::testing::run(io(), stream->stopped());
            EXPECT_THAT(stopped, qm::testing::HoldsValue(std::optional<std::uint64_t>(*c.stop_code)));
        }
        event.reset();
        EXPECT_EQ(pool->budget(), 0u);
    }
    // Every buffer came back: the failed reads' at once, the frame's when its views went.
    EXPECT_GE(pool->spare_buffers(), 1u);
    EXPECT_LE(pool->spare_buffers(), FramePool::kMaxSpareBuffers);
}

TEST_P(FrameReaders, ABytePastTheFrameArrivingAfterItIsMalformed) {
    auto pipeline = start_frame_stream_pipeline(pair_.server, io().get_executor(), 1s);
    auto stream = p2p::testing::run(io(), send(signed_frame(4, payload_of(3000)), Ending::Open));
    ASSERT_TRUE(stream);
    p2p::testing::settle(io(), 50ms);  // the reader has the whole frame and waits for the stream's end
    auto late_byte = [](p2p::SendStream& s) -> Task<bool> {
        const Bytes one{0};
        co_return (co_await s.write_all(one)).has_value();
    };
    ASSERT_TRUE(p2p::testing::run(io(), late_byte(*stream)));
    auto event = p2p::testing::run(io(), pipeline.events().recv());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->outcome, FrameStreamOutcome::Malformed);
    EXPECT_EQ(event->frame.format_error, proto::ErrorKind::TrailingBytes);
    EXPECT_EQ(event->frame.payload.size(), 3000u);
    EXPECT_THAT(p2p::testing::run(io(), stream->stopped()),
                qm::testing::HoldsValue(std::optional<std::uint64_t>(kFrameStreamMalformed)));
}

// An idle reader accepts a stream itself; while every reader is busy the acceptor does, so a stream that then
// waits for a reader still has its deadline from its acceptance.
TEST_P(FrameReaders, AStreamArrivingWhileEveryReaderIsBusyKeepsTheDeadlineOfItsAcceptance) {
    auto pipeline = start_frame_stream_pipeline(pair_.server, io().get_executor(), 1s);
    const Bytes part = cut(signed_frame(6, payload_of(2000)), 500);
    std::vector<std::unique_ptr<p2p::SendStream>> open;  // never finished
    for (std::size_t i = 0; i < kFrameReaders; ++i)
        open.push_back(p2p::testing::run(io(), send(part, Ending::Open)));
    p2p::testing::settle(io(), 10ms);  // each reader holds one
    clock_->advance(500ms);
    const auto late_at = clock_->now();
    open.push_back(p2p::testing::run(io(), send(part, Ending::Open)));
    p2p::testing::settle(io(), 10ms);
    for (std::size_t i = 0; i <= kFrameReaders; ++i) {
        auto event = p2p::testing::run(io(), pipeline.events().recv());
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->outcome, FrameStreamOutcome::TimedOut);
    }
    const auto waited = clock_->now() - late_at;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 1100ms) << "the last stream's deadline counted from when a reader took it";
}

Task<bool> run_reader(std::shared_ptr<SharedFrameStreams> streams, std::shared_ptr<FramePool> pool,
                      rt::Sender<FrameStreamEvent> events) {
    co_await frame_reader_task(1s, std::move(streams), std::move(pool), std::move(events));
    co_return true;
}

TEST_P(FrameReaders, DeadlineCountsFromAcceptanceAndArrivedDataWins) {
    // A reader that takes a stream accepted a second ago: data fully there gives the frame, data still
    // missing gives TimedOut at once.
    auto [sender, receiver] = rt::channel<AcceptedFrameStream>(4);
    auto streams = std::make_shared<SharedFrameStreams>();
    streams->receiver = std::move(receiver);
    auto pool = std::make_shared<FramePool>();
    auto [events_out, events_in] = rt::channel<FrameStreamEvent>(4);

    const Bytes good = signed_frame(1, payload_of(2000));
    std::vector<std::unique_ptr<p2p::SendStream>> sent;  // kept open: releasing would finish them
    for (auto bytes : {good, cut(good, 1000)}) {
        sent.push_back(p2p::testing::run(io(), send(bytes, bytes.size() == good.size() ? Ending::Finish : Ending::Open)));
        auto accepted = p2p::testing::run(io(), pair_.server->accept_uni());
        ASSERT_TRUE(accepted.has_value());
        const auto accepted_at = clock_->now();
        p2p::testing::settle(io(), 50ms);  // every byte that was sent has arrived
        clock_->advance(1s);
        ASSERT_TRUE(sender.try_send(AcceptedFrameStream{std::move(*accepted), accepted_at}));
    }
    sender = {};
    const auto taken_at = clock_->now();
    p2p::testing::Spawned<bool> reader(io(), run_reader(streams, pool, std::move(events_out)));
    auto first = p2p::testing::run(io(), events_in.recv());
    auto second = p2p::testing::run(io(), events_in.recv());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->outcome, FrameStreamOutcome::Frame);
    EXPECT_EQ(second->outcome, FrameStreamOutcome::TimedOut);
    EXPECT_LT(clock_->now() - taken_at, 100ms) << "the deadline had passed when the reader took the stream";
    p2p::testing::settle(io(), 10ms);
    EXPECT_TRUE(reader.done());
}

TEST_P(FrameReaders, AReceiveTimeoutAboveASecondIsHeldToASecond) {
    auto pipeline = start_frame_stream_pipeline(pair_.server, io().get_executor(), 5s);
    const auto sent_at = clock_->now();
    auto stream = p2p::testing::run(io(), send(cut(signed_frame(2, payload_of(2000)), 500), Ending::Open));
    ASSERT_TRUE(stream);
    auto event = p2p::testing::run(io(), pipeline.events().recv());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->outcome, FrameStreamOutcome::TimedOut);
    const auto waited = clock_->now() - sent_at;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 1100ms);
}

INSTANTIATE_TEST_SUITE_P(Implementations, FrameReaders, p2p::testing::kImplementations,
                         p2p::testing::implementation_name);

TEST(FrameBudget, FourWholeFramesFitTheTenMebibyteBudget) {
    FramePool pool;
    int granted = 0;
    for (int i = 0; i < 32; ++i) granted += pool.try_reserve(kMaxSignedFrame) ? 1 : 0;
    EXPECT_EQ(granted, 4);
    EXPECT_EQ(pool.budget(), 4u * 2'097'244u);
    EXPECT_TRUE(pool.try_reserve(FramePool::kBudgetLimit - pool.budget()));
    EXPECT_FALSE(pool.try_reserve(1));
    EXPECT_FALSE(pool.try_reserve(std::numeric_limits<std::size_t>::max()));
}

TEST(FrameBudget, AtMostSixBuffersAreKeptAndTheLastReturnedComesFirst) {
    auto pool = std::make_shared<FramePool>();
    std::vector<std::shared_ptr<const FrameBuffer>> frames;
    for (std::size_t i = 0; i < 10; ++i) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(100 + i);
        frames.push_back(std::make_shared<const FrameBuffer>(std::move(bytes), pool));
    }
    frames.clear();
    EXPECT_EQ(pool->spare_buffers(), 6u);
    EXPECT_EQ(pool->take_buffer().capacity(), 105u);  // the sixth one given back is taken first
    pool->return_buffer(std::vector<std::uint8_t>(10, 0xEE));
    const auto reused = pool->take_buffer();
    EXPECT_TRUE(reused.empty()) << "a spare comes back emptied";
    EXPECT_GE(reused.capacity(), 10u);
    auto gone = std::make_shared<const FrameBuffer>(std::vector<std::uint8_t>(10), std::weak_ptr<FramePool>());
    gone.reset();  // a buffer whose pool has gone is simply freed
}

}  // namespace
}  // namespace qm::transport
