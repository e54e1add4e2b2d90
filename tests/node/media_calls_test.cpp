/*
 * Tests the gate that media work passes through and the holders that own running media objects. A
 * call is refused on the UI thread or on a closed host; otherwise it is counted while it runs, and
 * an exception from it comes back as an error value. Holders keep a type-erased object with its
 * companion and stop it on an explicit stop call or when the last owner lets go. The lambdas and
 * counters stand in for real media objects, so no device is needed.
 */
#include "node/media_calls.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;
using media::MediaError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// The count sits behind a shared pointer, so copies of the returned function add to the same
// number. The list is empty but still a success.
SourceLister counting_lister(std::shared_ptr<std::atomic<int>> calls) {
    return [calls] {
        ++*calls;
        return SourceListResult(std::vector<media::CaptureSource>{});
    };
}

// The host is told that this test's own thread is the UI thread, so a direct call is refused and
// only one from another thread reaches the lister.
TEST(MediaCallTest, RefusedOnTheUiThreadWithoutTouchingTheCount) {
    auto host = std::make_shared<MediaHost>(std::this_thread::get_id());
    auto calls = std::make_shared<std::atomic<int>>(0);
    EXPECT_THAT(list_sources_call(host, counting_lister(calls)),
                HoldsError(MediaError::not_supported("media objects on the UI thread")));
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(host->calls_in_progress(), 0u);
    // The same call on another thread passes.
    std::async(std::launch::async, [&] { EXPECT_THAT(list_sources_call(host, counting_lister(calls)), HoldsValue()); }).get();
    EXPECT_EQ(*calls, 1);
}

// A default thread id matches no running thread, so the UI check cannot fire and the refusal comes
// from the closed host alone.
TEST(MediaCallTest, AClosedHostRefusesBeforeAnyWork) {
    auto host = std::make_shared<MediaHost>(std::thread::id());
    host->close();
    auto calls = std::make_shared<std::atomic<int>>(0);
    EXPECT_THAT(list_sources_call(host, counting_lister(calls)), HoldsError(MediaError::closed()));
    EXPECT_EQ(*calls, 0);
}

TEST(MediaCallTest, APanicBecomesAnErrorAndLeavesTheHost) {
    auto host = std::make_shared<MediaHost>(std::thread::id());
    SourceLister panics = []() -> SourceListResult { throw std::runtime_error("enumeration fault"); };
    // The error carries the name "media-call" although the work ran on the test's thread. The
    // count must fall back to 0 on this path too, or the host would seem busy from then on.
    EXPECT_THAT(list_sources_call(host, panics), HoldsError(MediaError::thread_panicked("media-call")));
    EXPECT_EQ(host->calls_in_progress(), 0u);
    // Work on a holder also marks it poisoned; a plain failure does not.
    MediaHolder holder([](MediaHolder::Slot&) -> std::expected<void, MediaError> { return {}; });
    // A returned error is an ordinary outcome and leaves the holder usable; only the exception
    // below sets the poisoned mark.
    auto failed = run_media_call_on_holder(host, holder, []() -> std::expected<int, MediaError> {
        return std::unexpected(MediaError::source_not_found());
    });
    EXPECT_THAT(failed, HoldsError(MediaError::source_not_found()));
    EXPECT_FALSE(holder.poisoned());
    auto panicked = run_media_call_on_holder(host, holder, []() -> std::expected<int, MediaError> {
        throw std::logic_error("start fault");
    });
    EXPECT_THAT(panicked, HoldsError(MediaError::thread_panicked("media-call")));
    EXPECT_TRUE(holder.poisoned());
}

TEST(MediaCallTest, CallsInsideTheGateAreCounted) {
    auto host = std::make_shared<MediaHost>(std::thread::id());
    std::promise<void> release;
    // A shared future lets both blocked calls wait for the same release.
    auto released = release.get_future().share();
    std::atomic<int> inside{0};
    auto blocked = [&] {
        return run_media_call(host, [&]() -> std::expected<int, MediaError> {
            ++inside;
            released.wait();
            return 1;
        });
    };
    auto a = std::async(std::launch::async, blocked);
    auto b = std::async(std::launch::async, blocked);
    while (inside < 2) std::this_thread::sleep_for(1ms);
    // Read only after both bodies have reported themselves inside, and before the release, so the
    // value cannot be 0 or 1 by timing.
    EXPECT_EQ(host->calls_in_progress(), 2u);
    release.set_value();
    EXPECT_THAT(a.get(), HoldsValue(1));
    EXPECT_THAT(b.get(), HoldsValue(1));
    EXPECT_EQ(host->calls_in_progress(), 0u);
}

TEST(MediaHostTest, RegistryPrunesDeadEntriesAndRefusesOnceClosed) {
    MediaHost host{std::thread::id()};
    auto stage = std::make_shared<int>(1);
    {
        auto gone_a = std::make_shared<int>(2);
        auto gone_b = std::make_shared<int>(3);
        ASSERT_TRUE(host.register_object(MediaObjectKind::Stage, gone_a).has_value());
        ASSERT_TRUE(host.register_object(MediaObjectKind::Mixer, gone_b).has_value());
    }
    // The registry does not keep objects alive, and dead entries stay until the next registration:
    // 2 here with both objects gone, then 1 once the stage is added and the dead ones are pruned.
    EXPECT_EQ(host.entry_count(), 2u);
    ASSERT_TRUE(host.register_object(MediaObjectKind::Stage, stage).has_value());
    EXPECT_EQ(host.entry_count(), 1u);
    EXPECT_EQ(host.live_objects(MediaObjectKind::Stage).size(), 1u);
    host.close();
    EXPECT_THAT(host.register_object(MediaObjectKind::Mixer, stage), HoldsError(MediaError::closed()));
}

// A running object for the holder: counts its stops.
struct FakePipeline {
    // Points at a counter in the test, which has to outlive the pipeline's holder.
    std::atomic<int>* stops;
};

// Follows the contract of a stop: an empty slot answers not_running, a full one is stopped and
// cleared, so a second stop finds nothing and is not counted twice. The cast is valid only because
// these tests put a FakePipeline in the slot.
MediaHolder::StopOperation counting_stop() {
    return [](MediaHolder::Slot& slot) -> std::expected<void, MediaError> {
        if (!slot.object) return std::unexpected(MediaError::not_running());
        ++*static_cast<FakePipeline*>(slot.object.get())->stops;
        slot.object.reset();
        slot.companion.reset();
        return {};
    };
}

TEST(MediaHolderTest, LastReleaseStopsAHeldObjectAndOnlyThen) {
    std::atomic<int> stops{0};
    auto holder = std::make_shared<MediaHolder>(counting_stop());
    auto companion = std::make_shared<int>(5);
    std::weak_ptr<int> companion_seen = companion;
    holder->with_slot([&](MediaHolder::Slot& slot) {
        slot.object = std::make_shared<FakePipeline>(FakePipeline{&stops});
        slot.companion = std::move(companion);
    });
    // With two owners the first reset must change nothing; the second one runs the stop, which
    // also frees the companion.
    auto second = holder;
    holder.reset();
    EXPECT_EQ(stops, 0);
    second.reset();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(companion_seen.expired());
    // An empty holder is only freed.
    std::atomic<int> none{0};
    { MediaHolder empty([&](MediaHolder::Slot&) -> std::expected<void, MediaError> { ++none; return {}; }); }
    EXPECT_EQ(none, 0);
}

TEST(MediaHolderTest, StopCallStopsThenStopsTheForwardersAndHandsTheHolderBack) {
    std::atomic<int> stops{0};
    auto holder = std::make_shared<MediaHolder>(counting_stop());
    holder->with_slot([&](MediaHolder::Slot& slot) { slot.object = std::make_shared<FakePipeline>(FakePipeline{&stops}); });
    // The pipeline's frame channel: its sender goes with the pipeline, so the forwarder sees it end.
    auto [tx, rx] = rt::thread_channel<int>(2);
    auto forwarder = spawn_forwarder<int>("video", std::move(rx), 3);
    ASSERT_TRUE(forwarder.has_value());
    // With the sender gone the forwarder ends by itself, so stopping it need not run into its time
    // limit.
    tx = {};
    ForwarderList list;
    list.push_back(std::move(forwarder->thread));
    auto back = stop_video_pipeline_call(std::move(list), holder);
    // The same holder comes back, its slot now empty, so its later release does not stop anything
    // again.
    EXPECT_EQ(back, holder);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(holder->poisoned());

    // This slot is empty, yet the explicit call still runs the stop operation, unlike the release
    // of an empty holder. The exception is kept inside the call and shows only as the poisoned
    // mark.
    auto panicking = std::make_shared<MediaHolder>([](MediaHolder::Slot&) -> std::expected<void, MediaError> {
        throw std::runtime_error("stop fault");
    });
    auto [tx2, rx2] = rt::thread_channel<int>(2);
    auto second = spawn_forwarder<int>("video", std::move(rx2), 3);
    ASSERT_TRUE(second.has_value());
    tx2 = {};
    ForwarderList list2;
    list2.push_back(std::move(second->thread));
    auto back2 = stop_video_pipeline_call(std::move(list2), panicking);
    EXPECT_TRUE(back2->poisoned());
}

}  // namespace
}  // namespace qm::node
