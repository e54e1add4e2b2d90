/*
 * Checks the small records that pipeline threads share: the event channel, the encoder's request
 * slots, the stop signal and the sample ring. Copies of an event sink share one latch, which lets
 * a single Ended through and shuts out whatever is posted later. Encoder requests are kept until
 * taken, and taking one clears it. Only the racing test starts threads; the others make their
 * calls in a fixed order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/records.hpp"
#include "media/pipeline/sample_ring.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::ElementsAre;
namespace ev = pipeline_event;

std::vector<PipelineEvent> drain(rt::ThreadReceiver<PipelineEvent>& rx) {
    std::vector<PipelineEvent> out;
    while (auto e = rx.try_recv()) out.push_back(*e);
    return out;
}

// The final event must get through even when nobody is reading. With the channel full of {0,0},
// {1,1} and so on, it pushes out {0,0}, so the size stays at capacity and {1,1} is now first.
TEST(EventSink, FinalEventOnAFullChannelReplacesTheOldestAndIsTheNewest) {
    auto channel = make_event_channel();
    for (std::uint16_t i = 0; i < kEventChannelCapacity; ++i) channel.sink.post_event(ev::EncoderResized{i, i});
    channel.sink.post_final_event(PipelineEnd::source_gone());
    auto events = drain(channel.receiver);
    ASSERT_EQ(events.size(), kEventChannelCapacity);
    EXPECT_EQ(events.front(), PipelineEvent(ev::EncoderResized{1, 1}));
    EXPECT_EQ(events.back(), PipelineEvent(ev::Ended{PipelineEnd::source_gone()}));
}

// The handle's end comes first, so the pacer's later failure and its SourceRestored are both lost.
// The latch was shut through one copy and reads as closed through the other.
TEST(EventSink, OnlyTheFirstEndedIsDeliveredAndNothingAfterIt) {
    auto channel = make_event_channel();
    EventSink pacer = channel.sink;
    EventSink handle = channel.sink;
    pacer.post_event(ev::SourceMinimized{});
    handle.post_final_event(PipelineEnd::stopped());
    pacer.post_final_event(PipelineEnd::failed(MediaError::device_lost()));
    pacer.post_event(ev::SourceRestored{});
    EXPECT_THAT(drain(channel.receiver),
                ElementsAre(PipelineEvent(ev::SourceMinimized{}), PipelineEvent(ev::Ended{PipelineEnd::stopped()})));
    EXPECT_TRUE(pacer.latch_closed());
}

// Unlike the final event, an ordinary one never displaces what is queued: with room for 2, the
// third is the one lost.
TEST(EventSink, AnOrdinaryEventOnAFullChannelIsDroppedAndTheQueuedOnesStay) {
    auto channel = make_event_channel(2);
    channel.sink.post_event(ev::EncoderResized{1, 1});
    channel.sink.post_event(ev::EncoderResized{2, 2});
    channel.sink.post_event(ev::EncoderResized{3, 3});
    EXPECT_THAT(drain(channel.receiver),
                ElementsAre(PipelineEvent(ev::EncoderResized{1, 1}), PipelineEvent(ev::EncoderResized{2, 2})));
}

TEST(EventSink, AGoneReceiverMakesEveryPostANoOp) {
    auto channel = make_event_channel();
    channel.receiver.close();
    channel.sink.post_event(ev::SourceGone{});
    channel.sink.post_final_event(PipelineEnd::stopped());
    EXPECT_TRUE(channel.sink.latch_closed());
}

TEST(EventSink, RacingFinalEventsDeliverExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        auto channel = make_event_channel();
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([sink = channel.sink] mutable {
                for (int k = 0; k < 20; ++k) sink.post_event(ev::SourceRestored{});
                sink.post_final_event(PipelineEnd::stopped());
            });
        }
        // Clearing the vector joins each jthread, so the drain below runs after the last post and
        // cannot miss a late event.
        threads.clear();
        auto events = drain(channel.receiver);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const PipelineEvent& e) { return std::holds_alternative<ev::Ended>(e); }),
                  1);
        EXPECT_TRUE(std::holds_alternative<ev::Ended>(events.back()));
    }
}

TEST(EncoderControl, RequestsAreTakenOnceAndTheLaterTierWins) {
    EncoderControl control(12'500'000);
    control.request_tier(0);
    control.request_tier(2);
    // The taken value is the tier plus one, so 0 can mean that nothing was asked: tier 2 comes
    // back as 3, and tier 0 would be 1.
    EXPECT_EQ(control.take_tier_request(), 3);
    EXPECT_EQ(control.take_tier_request(), 0);

    control.request_key_frame();
    EXPECT_TRUE(control.take_key_frame_request());
    EXPECT_FALSE(control.take_key_frame_request());

    // Requests are held between 500'000 and 50'000'000, so 100 is raised and 90'000'000 lowered.
    // Taking the pending value leaves 0, which means no new request.
    struct Case { std::uint32_t asked, stored; };
    for (auto [asked, stored] : {Case{100, 500'000}, Case{8'000'000, 8'000'000}, Case{90'000'000, 50'000'000}}) {
        control.request_bitrate(asked);
        EXPECT_EQ(control.target_bitrate.load(), stored);
        EXPECT_EQ(control.take_pending_bitrate(), stored);
        EXPECT_EQ(control.take_pending_bitrate(), 0u);
    }
}

TEST(StopSignal, TheFlagIsSetWhenTheEventIsSeen) {
    auto stop = StopSignal::create();
    ASSERT_THAT(stop, HoldsValue());
    auto signal = *stop;
    EXPECT_FALSE(signal->requested());
    EXPECT_FALSE(signal->event().is_set());
    signal->request();
    EXPECT_TRUE(signal->requested());
    EXPECT_TRUE(signal->event().is_set());
}

TEST(SampleRing, NearestRankPercentile) {
    SampleRing ring;
    EXPECT_EQ(ring.p95(), 0u);
    ring.push(7);
    EXPECT_EQ(ring.p95(), 7u);
    SampleRing hundred;
    // Pushed in falling order, so the right answer needs ranking by value and not by arrival. The
    // rank is 95% of the count rounded up: 95 of 100.
    for (std::uint64_t v = 100; v >= 1; --v) hundred.push(v);
    EXPECT_EQ(hundred.p95(), 95u);
    SampleRing wrapped;
    for (std::uint64_t v = 1; v <= 200; ++v) wrapped.push(v);  // keeps 73..200
    EXPECT_EQ(wrapped.count(), 128u);
    // Of 128 kept samples the rank is 121.6 rounded up, 122; the values start at 73, so the answer
    // is 72 + 122 = 194.
    EXPECT_EQ(wrapped.p95(), 72u + 122u);
    SampleRing saturated;
    // 2^40 does not fit in 32 bits and must come back as the largest 32-bit value, not as its low
    // bits, which are 0.
    saturated.push(std::uint64_t{1} << 40);
    EXPECT_EQ(saturated.p95(), 0xFFFF'FFFFu);
}

}  // namespace
}  // namespace qm::media
