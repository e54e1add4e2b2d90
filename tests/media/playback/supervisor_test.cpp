// Decoder supervision against real decoder threads: spawning, the watchdog on a decoder held inside a
// device call, its restart limits, rebuilds after device loss with their rate limit, and joins within the
// shut-down deadline.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "media/playback/supervisor.hpp"
#include "media/playback/support/decoder_fixture.hpp"

namespace qm::media {
namespace {

using testing::Bytes;

// The clip is made once, on the first call, and kept for the process. It is a single keyframe, so
// the unit can be decoded with nothing before it. When ffmpeg fails the list is empty, and at(0)
// throws instead of handing out a bad reference.
const Bytes& supervisor_idr_unit() {
    static testing::TempFolder folder;
    static const std::vector<Bytes> units = testing::split_access_units(
        testing::make_h264_clip(folder.path() / "idr.h264", "176x144", 1,
                                "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 1"));
    return units.at(0);
}

// Holds every device call of the decoders until released, as a hung platform call would.
struct Stall {
    // Guards the two fields below; the decoder threads and the test both touch them.
    std::mutex mutex;
    std::condition_variable changed;
    bool released{false};
    // Not lowered when a call is let go, so wait_held(n) asks whether n calls have come in
    // altogether.
    int held{0};  // calls that have come in and wait
    // Waits until `n` calls are held (a busy decoder may not have reached its device call yet).
    bool wait_held(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held >= n; });
    }
    // The flag stays set, so calls that come in after the release pass straight through.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Counts by thread name over the whole process, so the decoders of every supervisor are included,
// also those already replaced or retired.
std::size_t live_decoders() {
    const auto names = sys::live_thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "media-decode"));
}

// The test body plays the part of the control thread: it hands the supervisor its slots and a
// made-up time in microseconds, so hangs and rate limits of a minute or more are tested without
// waiting. Only the decoders are real threads; what they report is gathered in events under the
// mutex.
class SupervisorTest : public ::testing::Test {
  protected:
    SupervisorTest() {
        context.commands = commands.sender;
        context.wake = std::make_shared<WakeRecord>();
        // The callback uses the fixture itself and can run on a decoder thread, which is why the
        // destructor waits for those threads to end.
        context.report = [this](DecoderEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
        context.epoch = rt::real_clock()->now();
        context.clock = rt::real_clock();
    }
    // The order matters: stop is set first, so that a decoder woken by its closed queue or by the
    // released stall finds the request already there. A slot that was not spawned may have no
    // control.
    ~SupervisorTest() override {
        for (auto& slot : slots) {
            if (slot->control) slot->control->stop.store(true);
        }
        senders.clear();
        stall->release();
        // Bounded at about 3 s, so a thread that does not end cannot hang the whole test run.
        for (int i = 0; i < 3000 && live_decoders() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    DecoderSlot& add_tile(std::uint32_t tile) {
        auto units = rt::thread_channel<AccessUnit>(16);
        senders.emplace(tile, std::move(units.sender));
        // Each slot is allocated on its own, so the returned reference and the ones held by the
        // callbacks below stay valid when the vector grows.
        auto& slot = *slots.emplace_back(std::make_unique<DecoderSlot>());
        slot.tile = tile;
        slot.format = StreamFormat{176, 144, 30, VideoCodec::H264, 100, 31};
        slot.access_units = std::make_shared<rt::ThreadReceiver<AccessUnit>>(std::move(units.receiver));
        // Counts the call and empties the picture queue. The queue is missing until a decoder has
        // been spawned, hence the check.
        slot.release_pictures = [this, &slot] {
            ++released[slot.tile];
            if (slot.pictures) {
                while (slot.pictures->try_recv()) {
                }
            }
        };
        slot.empty_view_cache = [this, &slot] { ++emptied[slot.tile]; };
        return slot;
    }
    std::vector<DecoderSlot*> all() {
        std::vector<DecoderSlot*> out;
        for (auto& slot : slots) out.push_back(slot.get());
        return out;
    }
    // Must be called before the spawn if the decoder's first device call is to be held. The
    // callback owns a share of the stall, so a thread left behind in it does not depend on the
    // fixture's own pointer.
    void stall_devices(const std::shared_ptr<PlaybackDevice>& device) {
        device->set_stall([stall = stall](std::string_view) {
            std::unique_lock lock(stall->mutex);
            ++stall->held;
            stall->changed.notify_all();
            // Waiting gives up the lock, so further calls can come in and be counted while this
            // one is held.
            stall->changed.wait(lock, [&] { return stall->released; });
        });
    }
    // Waits until the slot's decoder is inside a device call.
    std::uint64_t wait_busy(DecoderSlot& slot) {
        // The control is read afresh on each turn, so after a restart this watches the new
        // decoder. Zero means no device call is running; it is also the result after about 5 s
        // without one, so callers check for it.
        for (int i = 0; i < 5000; ++i) {
            if (const auto busy = slot.control->busy_since.load()) return busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    std::vector<DecoderEvent> seen() {
        // Returns a copy, as a decoder may add an event while the test looks at the list.
        std::lock_guard lock(mutex);
        return events;
    }

    // Unbounded because no test here reads the commands; a bounded queue could fill up.
    rt::ThreadChannelEnds<DecoderCommand> commands = rt::thread_channel<DecoderCommand>(rt::kUnbounded);
    SupervisorContext context;
    std::shared_ptr<Stall> stall = std::make_shared<Stall>();
    // Holding a sender keeps that tile's queue open; clearing the map closes them all.
    std::map<std::uint32_t, rt::ThreadSender<AccessUnit>> senders;
    std::vector<std::unique_ptr<DecoderSlot>> slots;
    // Calls counted by tile number; a tile without calls reads as 0.
    std::map<std::uint32_t, int> released;
    std::map<std::uint32_t, int> emptied;
    std::mutex mutex;
    std::vector<DecoderEvent> events;
};

// Two ways for a spawn to fail: the slot has no receiver for access units, or the system gives no
// thread. In the second, the default error value is expected to come out as code 0 under the name
// of the step.
TEST_F(SupervisorTest, SpawnNeedsAReceiverAndAThread) {
    DecoderSupervisor supervisor(context, testing::make_playback_device(1));
    DecoderSlot& slot = add_tile(1);
    slot.access_units.reset();
    EXPECT_EQ(supervisor.spawn_decoder(slot).error(), MediaError::closed());

    // Set before the second supervisor is built, as that is the one meant to use it.
    context.start_thread = [](std::string, std::move_only_function<void()>, sys::ThreadOptions) {
        return std::expected<sys::NamedThread, sys::SysError>(std::unexpected(sys::SysError{}));
    };
    DecoderSupervisor failing(context, testing::make_playback_device(1));
    EXPECT_EQ(failing.spawn_decoder(add_tile(2)).error(), MediaError::hresult("spawn media-decode", 0));
}

TEST_F(SupervisorTest, HungDecoderIsRestartedWithinItsLimits) {
    auto device = testing::make_playback_device(1);
    stall_devices(device);
    DecoderSupervisor supervisor(context, device);
    DecoderSlot& slot = add_tile(1);
    ASSERT_TRUE(supervisor.spawn_decoder(slot));

    // Held in its first device call: 1.0 s of busy is not yet hung, 1.1 s is.
    std::uint64_t busy = wait_busy(slot);
    ASSERT_NE(busy, 0u);
    supervisor.watchdog(all(), busy + 1'000'000);
    EXPECT_TRUE(seen().empty());
    // Kept because the restart puts a new control into the slot; the old one is needed to see that
    // the hung decoder was told to stop.
    auto first_control = slot.control;
    supervisor.watchdog(all(), busy + 1'100'000);
    EXPECT_TRUE(first_control->stop.load());
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].kind, DecoderEventKind::Dropped);
    EXPECT_EQ(seen()[0].count, 1u);
    EXPECT_NE(slot.control, first_control);
    EXPECT_EQ(released[1], 0) << "a restart keeps the tile's pictures";
    EXPECT_EQ(emptied[1], 2) << "the view cache at the start and at the restart";

    // The new decoder is held too, and a hang of it is found the same way.
    busy = wait_busy(slot);
    ASSERT_NE(busy, 0u);
    // One more event means another restart; an ended tile would have added two, Failed and Ended.
    supervisor.watchdog(all(), 61'000'000 + busy);
    EXPECT_EQ(seen().size(), 2u);
}

// The three hangs are found about 11, 21 and 31 s after the start of the test's busy calls, all
// inside one minute. The first two are each answered by a restart with one Dropped event; the
// third is refused and ends the tile.
TEST_F(SupervisorTest, SecondRestartWithinAMinuteEndsTheTile) {
    auto device = testing::make_playback_device(1);
    stall_devices(device);
    DecoderSupervisor supervisor(context, device);
    DecoderSlot& slot = add_tile(1);
    ASSERT_TRUE(supervisor.spawn_decoder(slot));
    std::uint64_t now = 0;
    for (int hang = 1; hang <= 3; ++hang) {
        now = wait_busy(slot) + 1'100'000 + hang * 10'000'000ull;
        supervisor.watchdog(all(), now);
    }
    const auto events = seen();
    ASSERT_EQ(events.size(), 4u);  // Dropped, Dropped, Failed, Ended
    EXPECT_EQ(events[2].kind, DecoderEventKind::Failed);
    EXPECT_EQ(*events[2].error, MediaError::codec_error("decoder hung"));
    EXPECT_EQ(events[3].kind, DecoderEventKind::Ended);
    EXPECT_TRUE(slot.stopped);
    // An ended tile also gives up its receiver, so nothing is left to spawn a decoder from.
    EXPECT_FALSE(slot.access_units);
}

// The hangs are 100 s apart, so no two share a minute and only the limit on the total applies:
// restarts at about 100, 200 and 300 s, then the end at 400 s.
TEST_F(SupervisorTest, FourthRestartIsRefusedEvenWhenSpreadOut) {
    auto device = testing::make_playback_device(1);
    stall_devices(device);
    DecoderSupervisor supervisor(context, device);
    DecoderSlot& slot = add_tile(1);
    ASSERT_TRUE(supervisor.spawn_decoder(slot));
    for (int hang = 1; hang <= 4; ++hang) supervisor.watchdog(all(), wait_busy(slot) + hang * 100'000'000ull);
    const auto events = seen();
    ASSERT_EQ(events.size(), 5u);  // three restarts, then Failed and Ended
    EXPECT_EQ(*events[3].error, MediaError::codec_error("decoder hung"));
}

// The generation decides whether a report counts. A loss of the current generation is acted on and
// returns true, also when the answer is to give up; a report about an older one returns false.
TEST_F(SupervisorTest, DeviceLossRebuildsOnceAndTheFourthInAMinuteGivesUp) {
    DecoderSupervisor supervisor(context, testing::make_playback_device(1));
    DecoderSlot& a = add_tile(1);
    DecoderSlot& b = add_tile(2);
    ASSERT_TRUE(supervisor.spawn_decoder(a));
    ASSERT_TRUE(supervisor.spawn_decoder(b));
    int resets = 0;
    RebuildHooks hooks;
    hooks.device_reset = [&] { ++resets; };
    hooks.create_swap_chain =
        [](std::uint64_t generation) -> std::expected<std::shared_ptr<PlaybackDevice>, MediaError> {
        return testing::make_playback_device(generation);
    };
    hooks.create_pipeline = []() -> std::expected<void, MediaError> { return {}; };

    // Two decoders report the loss of generation 1: one rebuild.
    EXPECT_TRUE(supervisor.on_device_lost(1, all(), 1'000'000, hooks));
    // The first report has already moved the generation from 1 to 2, so this one is stale.
    EXPECT_FALSE(supervisor.on_device_lost(1, all(), 1'000'001, hooks));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(supervisor.generation(), 2u);
    EXPECT_EQ(released[1], 1) << "at the rebuild (a spawn only empties the view cache)";
    // The running decoder works on the new device.
    senders.at(1).send(AccessUnit{0, testing::bytes_of(supervisor_idr_unit()), 0, 0, 0});
    std::optional<DecodedPicture> picture;
    for (int i = 0; i < 5000 && !picture; ++i) {
        if (auto p = a.pictures->try_recv()) picture = std::move(*p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->generation, 2u);

    // Each call names the generation made by the rebuild before it; with the first one this makes
    // three rebuilds in 2 s, and none of them is reported to the tiles.
    EXPECT_TRUE(supervisor.on_device_lost(2, all(), 2'000'000, hooks));
    EXPECT_TRUE(supervisor.on_device_lost(3, all(), 3'000'000, hooks));
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(supervisor.on_device_lost(4, all(), 4'000'000, hooks));  // the fourth within 60 s
    EXPECT_TRUE(supervisor.gave_up());
    const auto events = seen();
    ASSERT_EQ(events.size(), 4u);
    for (std::uint32_t tile : {1u, 2u}) {
        // The order between the tiles is left open, so each tile's failure is searched for by
        // number.
        const auto failed = std::find_if(events.begin(), events.end(), [&](const DecoderEvent& e) {
            return e.tile == tile && e.kind == DecoderEventKind::Failed;
        });
        ASSERT_NE(failed, events.end());
        EXPECT_EQ(*failed->error, MediaError::device_lost());
    }
    EXPECT_TRUE(a.stopped && b.stopped);
    supervisor.shut_down(all());
}

TEST_F(SupervisorTest, RebuildWhosePipelineFailsGivesUp) {
    DecoderSupervisor supervisor(context, testing::make_playback_device(1));
    DecoderSlot& a = add_tile(1);
    ASSERT_TRUE(supervisor.spawn_decoder(a));
    int drops = 0;
    RebuildHooks hooks;
    hooks.drop_swap_chain = [&] { ++drops; };
    hooks.create_swap_chain =
        [](std::uint64_t generation) -> std::expected<std::shared_ptr<PlaybackDevice>, MediaError> {
        return testing::make_playback_device(generation);
    };
    hooks.create_pipeline = []() -> std::expected<void, MediaError> {
        return std::unexpected(MediaError::hresult("CreateVertexShader", hresult::kFail));
    };
    // Called directly, and as the first rebuild, so neither the generation check nor the rate
    // limit can be the reason for giving up.
    supervisor.rebuild_device(all(), 0, hooks);
    EXPECT_TRUE(supervisor.gave_up());
    EXPECT_EQ(drops, 2) << "the old swap chain, then the new one";
    ASSERT_EQ(seen().size(), 2u);
    // The tile is told of the lost device, not of the pipeline step that failed.
    EXPECT_EQ(*seen()[0].error, MediaError::device_lost());
    supervisor.shut_down(all());
}

// Two supervisors with a device each: one has a retired thread that stays held, the other an idle
// decoder that can end at once. The measured time spans both shut-downs.
TEST_F(SupervisorTest, ShutDownJoinsWithinItsDeadline) {
    auto device = testing::make_playback_device(1);
    stall_devices(device);
    DecoderSupervisor supervisor(context, device);
    DecoderSlot& busy = add_tile(1);
    DecoderSlot& idle = add_tile(2);
    ASSERT_TRUE(supervisor.spawn_decoder(busy));
    ASSERT_NE(wait_busy(busy), 0u);
    ASSERT_TRUE(stall->wait_held(1)) << "the busy decoder is held in its device call";
    // Removing the busy tile returns at once; its thread is joined later.
    supervisor.retire(busy);
    EXPECT_TRUE(busy.stopped);
    // This does not free the call already held: it waits for the stall's release, which here comes
    // only in the fixture's destructor.
    device->set_stall(nullptr);
    auto free_device = testing::make_playback_device(1);
    DecoderSupervisor other(context, free_device);
    ASSERT_TRUE(other.spawn_decoder(idle));
    const auto started = std::chrono::steady_clock::now();
    supervisor.shut_down({});  // the retired, still-held thread: left to end alone at the deadline
    other.shut_down({&idle});
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_LT(spent, std::chrono::milliseconds(1500));
    EXPECT_GE(spent, std::chrono::milliseconds(450)) << "the held decoder was waited for until the deadline";
    EXPECT_TRUE(seen().empty()) << "stopped decoders report nothing";
}

}  // namespace
}  // namespace qm::media
