/*
 * Checks how frames pass from a writer to a reader that wants only the newest one. The writer
 * fills its buffer and publishes it, getting another back; the reader takes the latest and gives
 * up the one it held. A borrowed frame is closed at once if it was never read, but goes through
 * the reader's fence if it was, since the device may still be reading it. Owned slots carry a
 * texture and no frame, so their buffers can be used again.
 */
#include "media/handoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_frame.hpp"
#include "fakes/scripted_device.hpp"
#include "media/fence.hpp"

namespace qm::media {
namespace {

using testing::FrameLedger;
using testing::QueryScript;
using testing::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Member order matters: `reader_fence` is built from `device`, and `writer` and `reader` are
// references into `halves`.
struct HandoffFixture : ::testing::Test {
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    std::shared_ptr<FrameLedger> ledger = std::make_shared<FrameLedger>();
    GpuFence reader_fence = std::move(*GpuFence::create(device, device->clock));
    std::shared_ptr<FrameEvent> event = std::move(*FrameEvent::create());
    std::pair<HandoffWriter, HandoffReader> halves = create_frame_handoff();
    HandoffWriter& writer = halves.first;
    HandoffReader& reader = halves.second;

    void publish_borrowed(int sequence) {
        auto& slot = writer.buffer();
        // The buffer may still hold what an earlier publish put there, so it is emptied before
        // being refilled.
        drop_slot_contents(slot);
        slot.frame = testing::fake_frame(ledger, sequence);
        slot.texture = std::make_shared<Image>(ImageSize{4, 4}, PixelFormat::Bgra, kBindShaderResource);
        slot.sequence = static_cast<std::uint64_t>(sequence);
        slot.kind = SlotKind::Borrowed;
        writer.publish(event.get());
    }
    ImageRef publish_owned(int sequence, ImageRef texture = nullptr) {
        auto& slot = writer.buffer();
        // An Owned buffer keeps its texture unless the caller brings another; any other kind is
        // emptied first, so that no borrowed frame stays behind in a slot marked Owned.
        if (slot.kind != SlotKind::Owned || texture) {
            drop_slot_contents(slot);
            slot.texture = texture ? texture : std::make_shared<Image>(ImageSize{4, 4}, PixelFormat::Bgra, 0);
        }
        slot.sequence = static_cast<std::uint64_t>(sequence);
        slot.kind = SlotKind::Owned;
        writer.publish(event.get());
        return slot.texture;
    }
    const FrameSlot& take(std::uint64_t now = 0) {
        device->script_next(QueryScript::Never);  // the conversion of what the reader held is still running
        // Gives the fence a current pair before the take: without one, track releases a frame at
        // once and no test could see it wait.
        reader_fence.end_current();
        return reader.take_latest(reader_fence, now);
    }
};

TEST(FrameEvent, ASetIsRememberedUntilOneWaitConsumesIt) {
    auto event = FrameEvent::create();
    ASSERT_TRUE(event);
    EXPECT_FALSE((*event)->wait_for(std::chrono::microseconds(1000)));
    (*event)->set();
    (*event)->set();
    EXPECT_TRUE((*event)->wait_for(std::chrono::microseconds(0)));
    EXPECT_FALSE((*event)->try_consume());  // auto-reset: two sets, one wake
    std::thread setter([&] { (*event)->set(); });
    // The result is the same whether the set comes before or during the wait, because a set is
    // remembered.
    EXPECT_TRUE((*event)->wait_for(std::chrono::seconds(5)));
    setter.join();
}

TEST_F(HandoffFixture, BeforeAnyPublishTheReaderHoldsAnEmptyBuffer) {
    EXPECT_EQ(take().kind, SlotKind::Empty);
    EXPECT_FALSE(event->try_consume());
}

TEST_F(HandoffFixture, AnUnreadFrameIsClosedAsSoonAsTheWriterGetsItsBufferBack) {
    for (int sequence = 1; sequence <= 10; ++sequence) {
        publish_borrowed(sequence);
        // The frame the writer got back was never read: it is closed at once, only the newest stays open.
        EXPECT_THAT(ledger->open, ElementsAre(sequence));
    }
    // One event stands for all ten publishes, so a woken reader must take the latest and not count
    // wakes.
    EXPECT_TRUE(event->try_consume());
    const auto& slot = take();
    EXPECT_EQ(slot.sequence, 10u);
    EXPECT_EQ(slot.kind, SlotKind::Borrowed);
    // Frames 1 to 9 were closed on the writer's side; taking frame 10 closes nothing.
    EXPECT_EQ(ledger->closes, 9);
}

TEST_F(HandoffFixture, ATakeWithoutANewPublishReturnsTheSameBufferAndLeavesTheFenceAlone) {
    publish_borrowed(1);
    EXPECT_EQ(take(100).sequence, 1u);
    const auto spares = reader_fence.spare_pairs();
    // Called directly because `take` would first end another query, which uses up a spare pair and
    // would spoil the comparison.
    EXPECT_EQ(reader.take_latest(reader_fence, 200).sequence, 1u);
    EXPECT_EQ(reader_fence.spare_pairs(), spares);
    EXPECT_EQ(reader_fence.counters().tracked, 0u);
}

TEST_F(HandoffFixture, ATakenFrameGoesToTheReadersFenceWhenTheNextOneIsTaken) {
    publish_borrowed(1);
    take(100);
    publish_borrowed(2);
    EXPECT_EQ(take(200).sequence, 2u);
    // Frame 1 waits in the fence for its conversion; frame 2 is the reader's.
    EXPECT_EQ(reader_fence.counters().tracked, 1u);
    EXPECT_TRUE(reader_fence.occupied(0));
    EXPECT_THAT(ledger->open, ElementsAre(1, 2));
    // A drain with no waiting time gives up on the query that never signals and closes frame 1.
    // Frame 2 is still in the reader's buffer, out of the fence's reach.
    reader_fence.drain(0);
    EXPECT_THAT(ledger->open, ElementsAre(2));
}

TEST_F(HandoffFixture, OwnedCopiesKeepTheirTexturesForReuse) {
    const auto first = publish_owned(1);
    publish_owned(2);
    // Publishing over the unread first copy hands its buffer back to the writer, texture intact.
    EXPECT_EQ(writer.buffer().texture, first);
    EXPECT_EQ(writer.buffer().kind, SlotKind::Owned);
    EXPECT_EQ(publish_owned(3), first);  // reused, not made again
    EXPECT_EQ(take().sequence, 3u);
    // The reader's previous buffer was Owned: the fence receives no frame.
    publish_owned(4);
    EXPECT_EQ(take().sequence, 4u);
    EXPECT_EQ(reader_fence.counters().tracked, 0u);
}

TEST_F(HandoffFixture, WriterAndReaderOnTwoThreadsSeeEveryFrameAtMostOnceInOrder) {
    constexpr int kFrames = 20000;
    std::thread producer([&] {
        for (int sequence = 1; sequence <= kFrames; ++sequence) {
            auto& slot = writer.buffer();
            slot.sequence = static_cast<std::uint64_t>(sequence);
            slot.kind = SlotKind::Owned;
            writer.publish(nullptr);
        }
    });
    std::uint64_t last = 0;
    // The loop ends because nothing is published over the last frame, so the reader gets to it
    // however many it missed.
    while (last < kFrames) {
        const auto& slot = reader.take_latest(reader_fence, 0);
        if (slot.kind == SlotKind::Empty) continue;
        // Equal is allowed: a take with no newer publish returns the same buffer. A smaller number
        // would mean an older frame came after a newer one.
        ASSERT_GE(slot.sequence, last);
        last = slot.sequence;
    }
    producer.join();
}

}  // namespace
}  // namespace qm::media
