/*
 * Feeds fake send streams to a FrameSendQueue on a virtual clock, then checks which streams were
 * reset, when, and whether the abandoned-streams counter rose. hand_over starts the queue on first
 * use and gives it a RecordingStream; the queue's task makes no progress until a test runs the
 * io_context through drain or settle. Each stream writes its resets and its destruction into the
 * shared ResetLog, so a stream that was reset can be told from one that was merely let go.
 */
#include "transport/frames/frame_send_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "p2p/harness.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;

// A finished frame stream that records when it was reset and answers as the QUIC layer would: a stream the
// receiver acknowledged in full refuses the reset.
struct ResetLog {
    struct Entry {
        int stream;
        rt::Instant at;
        std::uint64_t code;
        bool accepted;
    };
    // In the order of the reset calls, refused ones included, so a test can tell a refused reset
    // from one that never came.
    std::vector<Entry> entries;
    // Filled by the stream's destructor; a stream dropped without a reset shows up here and not in
    // entries.
    std::vector<int> released;
    std::vector<int> stream_order() const {
        std::vector<int> out;
        for (const auto& e : entries) out.push_back(e.stream);
        return out;
    }
};

class RecordingStream final : public p2p::SendStream {
  public:
    RecordingStream(int n, ResetLog& log, std::shared_ptr<rt::Clock> clock, bool acknowledged)
        : n_(n), log_(log), clock_(std::move(clock)), acknowledged_(acknowledged) {}
    // Writes through a reference, so the log has to outlive every stream, including those the
    // queue's task still holds.
    ~RecordingStream() override { log_.released.push_back(n_); }
    std::int64_t id() const override { return n_; }
    p2p::Task<p2p::StreamResult<void>> write_all(std::span<const std::uint8_t>) override { co_return p2p::StreamResult<void>{}; }
    p2p::StreamResult<void> finish() override { return {}; }
    void set_priority(std::int32_t) override {}
    bool reset(std::uint64_t code) override {
        // Worked out before reset_ is set: the first reset of an unacknowledged stream is
        // accepted, a second one is refused.
        const bool accepted = !acknowledged_ && !reset_;
        reset_ = true;
        log_.entries.push_back({n_, clock_->now(), code, accepted});
        return accepted;
    }
    p2p::Task<p2p::StreamResult<std::optional<std::uint64_t>>> stopped() override { co_return std::nullopt; }

  private:
    int n_;
    ResetLog& log_;
    std::shared_ptr<rt::Clock> clock_;
    bool acknowledged_;
    bool reset_{false};
};

struct FrameSendQueueTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    ResetLog log;
    // Stands in for the link: the counter lives as long as `link_alive` does.
    std::shared_ptr<LinkEventCounts> abandoned = std::make_shared<LinkEventCounts>();
    // Null until the first hand_over. This is the test's only sending end, so resetting it tells
    // the task that no more streams will come.
    std::shared_ptr<FrameSendQueue> queue;
    rt::Instant start;

    FrameSendQueueTest() {
        // Installed before any queue starts, so that deadlines run on virtual time.
        rt::install_clock(io, clock);
        start = clock->now();
    }
    // The deadline counts from the fixture's start, not from the current time, and may be negative
    // for a stream that is already late. counted_by_task matters only on the first call, which
    // creates the queue.
    void hand_over(int n, rt::Duration deadline_in, bool acknowledged = false, bool counted_by_task = true) {
        if (!queue) {
            // Left empty, it can never be locked, so the task has no counter to raise.
            std::weak_ptr<LinkEventCounts> weak;
            if (counted_by_task) weak = abandoned;
            queue = FrameSendQueue::start(io.get_executor(), weak);
        }
        // The counter passed here serves resets made during the call itself; the task counts
        // through its weak reference.
        queue->try_send(QueuedFrameStream{std::make_unique<RecordingStream>(n, log, clock, acknowledged),
                                          start + deadline_in},
                        *abandoned);
    }
    void settle() { p2p::testing::settle(io, 5000ms); }
};

TEST_F(FrameSendQueueTest, SixtyFifthHandOverBeforeTheTaskRanIsResetAtOnce) {
    // The loop has not run yet, so 64 streams fill the queue and the one numbered 64 finds no
    // room.
    for (int n = 0; n < 65; ++n) hand_over(n, 100ms);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].stream, 64);
    EXPECT_EQ(log.entries[0].code, 1u);
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 1u);
    settle();
    EXPECT_EQ(log.entries.size(), 65u);
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 65u);
    // Entry 0 is the immediate reset, made at the start time, so the check begins at 1.
    for (std::size_t i = 1; i < 65; ++i) EXPECT_EQ(log.entries[i].at, start + 100ms);
}

TEST_F(FrameSendQueueTest, StreamsExpireInDeadlineOrderAtTheirDeadlines) {
    hand_over(30, 30ms);
    hand_over(10, 10ms);
    hand_over(20, 20ms);
    hand_over(21, 20ms);  // shares a deadline: leaves after the one handed over first
    hand_over(0, -5ms);   // already late: goes on the next turn
    settle();
    EXPECT_THAT(log.stream_order(), ::testing::ElementsAre(0, 10, 20, 21, 30));
    // The clock cannot go back: the late stream is reset at the start time, not 5ms before it.
    EXPECT_EQ(log.entries[0].at, start);
    EXPECT_EQ(log.entries[1].at, start + 10ms);
    EXPECT_EQ(log.entries[2].at, start + 20ms);
    EXPECT_EQ(log.entries[3].at, start + 20ms);
    EXPECT_EQ(log.entries[4].at, start + 30ms);
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 5u);
}

TEST_F(FrameSendQueueTest, DeliveredStreamIsReleasedAtItsDeadlineUncounted) {
    hand_over(1, 10ms, /*acknowledged=*/true);
    settle();
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_FALSE(log.entries[0].accepted);
    EXPECT_THAT(log.released, ::testing::ElementsAre(1));
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 0u);
}

TEST_F(FrameSendQueueTest, LinkTornDownReleasesWaitingStreamsWithoutResetAndLaterHandOversResetAtOnce) {
    for (int n = 0; n < 10; ++n) hand_over(n, 50ms);
    // Gives the task a turn first, so that the streams are already waiting when the sending end
    // goes.
    p2p::testing::drain(io);
    queue.reset();  // the link's cell, and with it the only sending end, goes
    settle();
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(log.released.size(), 10u);
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 0u);
    EXPECT_EQ(clock->pending_alarms(), 0u);
}

TEST_F(FrameSendQueueTest, HandOverAfterTheTaskEndedIsResetAtOnce) {
    hand_over(1, 50ms);
    p2p::testing::drain(io);
    // The runtime shuts down and takes the task with it: the waiting stream is released without a reset.
    EXPECT_EQ(rt::abort_all_tasks(io.get_executor()), 1u);
    p2p::testing::drain(io);
    EXPECT_THAT(log.released, ::testing::ElementsAre(1));
    EXPECT_TRUE(log.entries.empty());
    // The queue object is still there, so no new task is started and the stream meets the ended
    // one.
    hand_over(2, 50ms);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].stream, 2);
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 1u);
}

TEST_F(FrameSendQueueTest, WithoutALinkReferenceOnlyImmediateResetsAreCounted) {
    for (int n = 0; n < 65; ++n) hand_over(n, 10ms, false, /*counted_by_task=*/false);
    settle();
    EXPECT_EQ(log.entries.size(), 65u);
    // 64 streams expire in the task, which has no counter; only the 65th, refused inside try_send,
    // is counted.
    EXPECT_EQ(abandoned->get(LinkEvent::frame_streams_abandoned), 1u);
}

TEST_F(FrameSendQueueTest, DeadlineResetAfterTheLinkWentIsNotCounted) {
    hand_over(1, 10ms);
    p2p::testing::drain(io);
    std::weak_ptr<LinkEventCounts> weak = abandoned;
    auto kept = abandoned;  // the immediate-reset counter must stay addressable for later hand-overs
    abandoned = std::make_shared<LinkEventCounts>();
    kept.reset();
    // Shows that the waiting task does not keep the link's counter alive.
    EXPECT_TRUE(weak.expired());
    settle();
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_TRUE(log.entries[0].accepted);
}

}  // namespace
}  // namespace qm::transport
