// The capture thread and its start and stop, driven through a scripted stream: packets and their times,
// silence, gap filling, device loss and recovery, failures, panics, and the time limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "media/audio/audio_capture.hpp"
#include "media/audio/support/fake_capture.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::FakeCaptureStream;
using testing::FakeOpener;
using Kind = AudioCaptureEvent::Kind;

// Wires the fakes into one environment and owns the slot that the tests start and stop. The
// environment shares the opener and the clock with the test, so a test can script streams and move
// time while the capture thread runs.
struct CaptureFixture {
    CaptureFixture() {
        // The lambda reads the member when it is called, so a test may set the capability after
        // the fixture is built. It also holds `this`, so a fixture must stay where it was built.
        env.capability = [this] { return capability; };
        env.opener = opener;
        env.clock = clock;
        env.raise_priority = false;
    }

    std::expected<AudioCaptureOutputs, MediaError> start(AudioCaptureMode mode = AudioCaptureMode::SystemMix,
                                                         std::uint32_t pid = 0) {
        return start_audio_capture(slot, mode, pid, epoch, env);
    }

    // The next event within `limit`, or nothing. The limits only bound a wait for what must come: a loaded
    // machine under the sanitizers can hold the capture thread off the processor for seconds.
    std::optional<AudioCaptureEvent> next_event(AudioCaptureOutputs& out, std::chrono::milliseconds limit = 30s) {
        auto event = out.events.recv_for(limit);
        // Nothing received looks the same here whatever the cause. A test that must tell an empty
        // channel from a closed one calls try_recv itself.
        if (!event) return std::nullopt;
        return *event;
    }

    // Returns fewer than `count` packets when the limit runs out, so callers check the size before
    // indexing. Packets beyond `count` stay in the channel for the next call.
    std::vector<AudioPacket> packets(AudioCaptureOutputs& out, std::size_t count, std::chrono::milliseconds limit = 30s) {
        std::vector<AudioPacket> got;
        // Real time bounds the wait: the virtual clock stands still unless the test advances it,
        // so a deadline on it would not pass.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (auto p = out.packets.recv_for(20ms)) got.push_back(std::move(*p));
        }
        return got;
    }

    // The lowest value with which ProcessTree starts (20,347 is refused in the start checks
    // below), so by default no mode fails for it.
    std::int64_t capability{20'348};
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    // Declared after the clock because members are initialised in the order of declaration and
    // this initialiser reads it.
    rt::Instant epoch = clock->now() - 1s;  // epoch time now reads 1,000,000 µs until the test moves the clock
    AudioCaptureEnvironment env;
    AudioCaptureSlot slot;
};

// Interleaved stereo square wave. The index counts samples, two to a frame, so the sign changes
// after 20 samples or 10 frames, and both sides of a frame are equal.
std::vector<float> tone(std::uint32_t frames) {
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 0.3f : -0.3f;
    return samples;
}

// A position other than 0 is placed at the anchor's epoch time plus its distance from the anchor
// divided by 10, since positions count units of 100 ns. Position 0 falls back to `now_us` less the
// length of the packet. Both ways stop at 0 instead of wrapping below it.
TEST(AudioCaptureTimes, PositionsPlacedAgainstTheAnchorOrTakenFromTheClock) {
    const AudioClockAnchor anchor{.qpc_100ns = 50'000'000, .epoch_us = 3'000'000};  // 5 s on the clock, 3 s in
    struct Case {
        const char* name;
        std::uint64_t position_100ns;
        std::uint32_t frames;
        std::uint64_t now_us;
        std::uint64_t expected;
    };
    // Position 10,000,000 lies 4,000,000 µs before the anchor, further back than the anchor's
    // 3,000,000, which gives 0. For the largest position the distance is beyond a signed 64-bit
    // number, so a signed subtraction would turn it negative. 4,800 frames last 100,000 µs, more
    // than the 50,000 on the clock, so the last case gives 0 too.
    const std::vector<Case> cases = {
        {"at the anchor", 50'000'000, 480, 0, 3'000'000},
        {"after the anchor, truncated", 50'000'019, 480, 0, 3'000'001},
        {"before the anchor", 49'000'000, 480, 0, 2'900'000},
        {"before the epoch: 0", 10'000'000, 480, 0, 0},
        {"the last position there is", std::numeric_limits<std::uint64_t>::max(), 480, 0, 3'000'000 + (std::numeric_limits<std::uint64_t>::max() - 50'000'000) / 10},
        {"position 0: the clock less the frames", 0, 480, 1'000'000, 990'000},
        {"position 0 near the epoch: 0", 0, 4'800, 50'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packet_capture_time_us(anchor, c.position_100ns, c.frames, c.now_us), c.expected);
    }
    const rt::Instant epoch{std::chrono::seconds(100)};
    EXPECT_EQ(epoch_time_us(epoch, epoch - 1ms), 0u);
    EXPECT_EQ(epoch_time_us(epoch, epoch + 1500us + 999ns), 1'500u);
}

TEST(AudioCaptureThread, PacketsAreTimedByPositionOrByTheClock) {
    CaptureFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    const auto samples = tone(480);
    // A position on the monotonic clock, 2 ms before the anchor (read when epoch time was 1,000,000 µs), is
    // placed relative to the anchor.
    const auto anchor_100ns = static_cast<std::uint64_t>(f.clock->now().time_since_epoch().count() / 100);
    // The virtual clock has not moved since the start, so this reading equals the one behind the
    // anchor. 20,000 units of 100 ns are 2,000 µs, and 1,000,000 - 2,000 gives the 998,000
    // expected below.
    stream->push(samples.data(), 480, anchor_100ns - 20'000);
    auto first = f.packets(*out, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].seq, 0u);
    EXPECT_EQ(first[0].pts_us, 998'000u);

    // Position 0 is unknown: the first frame was captured 480 frames (10 ms) before now, 990,000 µs. That is
    // 18 ms earlier than the grid's 1,008,000, so the packet time is pulled back by 1 ms only.
    stream->push(samples.data(), 480, 0);
    auto second = f.packets(*out, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].seq, 1u);
    EXPECT_EQ(second[0].pts_us, 1'007'000u);

    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
    auto ended = f.next_event(*out);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_FALSE(ended->error.has_value());
    // Ended is the last event: after it the channel is closed and not merely empty.
    EXPECT_THAT(out->events.try_recv(), HoldsError(rt::RtError::Closed));
}

TEST(AudioCaptureThread, SilentPacketsAndHolesBecomeSilence) {
    CaptureFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    // Kept as a separate handle because the count is read after the stop, when the thread has
    // ended and the raw `stream` pointer may no longer be valid.
    auto released = stream->released_frames;
    stream->push(nullptr, 960, 0);  // a hole of 20 ms
    auto got = f.packets(*out, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].seq, 1u);
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
    // A packet without samples must be given back like any other, with its full frame count.
    EXPECT_EQ(released->load(), 960u);
}

// No packet is pushed here, so the 16 packets come from the silence filler alone. After the
// advance the timeline is 200 ms behind; 8 chunks leave 120 ms and 8 more leave 40 ms, under the
// 50 ms at which filling begins.
TEST(AudioCaptureThread, FillsGapsWhenNothingIsDelivered) {
    CaptureFixture f;
    f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    f.clock->advance(200ms);
    // First wake: 8 chunks (the most per wake); the next wake: 8 more, leaving the timeline 40 ms behind.
    auto got = f.packets(*out, 16);
    ASSERT_EQ(got.size(), 16u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, i);
        EXPECT_EQ(got[i].pts_us, 1'000'000u + i * 10'000);
    }
    // This sleep is in real time and leaves the virtual clock alone, so the 40 ms gap cannot grow
    // while the thread wakes.
    std::this_thread::sleep_for(60ms);  // a few more wakes: nothing more is due
    EXPECT_THAT(out->packets.try_recv(), HoldsError(rt::RtError::Empty));
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
}

// The scripted results are used up in order: the start takes the first stream, one reopening meets
// the error, and the next takes the second stream. That makes the three openings counted below.
TEST(AudioCaptureThread, ReopensALostDeviceAndCarriesOnTheSequence) {
    CaptureFixture f;
    FakeCaptureStream* first = f.opener->script_stream();
    f.opener->script_error(MediaError::audio_device_unavailable());
    FakeCaptureStream* second = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    const auto samples = tone(480);
    first->push(samples.data(), 480);
    ASSERT_EQ(f.packets(*out, 1).size(), 1u);
    // Copied before the loss, since recovery lets go of the first stream and `first` must not be
    // used after that.
    auto first_released = first->released;
    first->invalidate();

    // The failed reopening sends no event of its own, so the first event is Resumed.
    auto resumed = f.next_event(*out);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->kind, Kind::Resumed);
    EXPECT_TRUE(first_released->load());
    EXPECT_EQ(f.opener->open_count(), 3u);
    second->push(samples.data(), 480);
    auto after = f.packets(*out, 1);
    ASSERT_EQ(after.size(), 1u);
    // The sequence runs across both streams: 0 came from the first, 1 from the second. No silence
    // takes a number in between because the virtual clock has not moved.
    EXPECT_EQ(after[0].seq, 1u);
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
    auto ended = f.next_event(*out);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, Kind::Ended);
}

// Only the first stream is scripted, so the reopenings fail. One opening at the start and five
// attempts make the count of 6.
TEST(AudioCaptureThread, GivesUpAfterFiveFailedReopenings) {
    CaptureFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    // Taken before the loss, so the measured span covers the five waits in full. They add up to
    // 2,500 ms; the check allows 100 ms less.
    const auto lost_at = std::chrono::steady_clock::now();
    stream->invalidate();
    auto failed = f.next_event(*out);
    ASSERT_TRUE(failed.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 2'400ms);  // five waits of 500 ms
    EXPECT_EQ(failed->kind, Kind::Failed);
    EXPECT_EQ(failed->error, MediaError::audio_device_unavailable());
    auto ended = f.next_event(*out);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_EQ(ended->error, MediaError::audio_device_unavailable());
    EXPECT_EQ(f.opener->open_count(), 6u);
    // The thread has ended by itself; the stop finds it finished and joins at once.
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
}

TEST(AudioCaptureThread, AStopDuringRecoveryEndsWithoutAnotherAttempt) {
    CaptureFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    stream->invalidate();
    std::this_thread::sleep_for(100ms);  // inside the first 500 ms recovery wait
    const auto stopped_at = std::chrono::steady_clock::now();
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
    // About 400 ms of the recovery wait are left when the stop comes, so an end within 300 ms
    // shows that the stop interrupts the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 300ms);
    EXPECT_EQ(f.opener->open_count(), 1u);
    auto ended = f.next_event(*out);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_FALSE(ended->error.has_value());
}

// A codec that fails after `good` chunks.
class FailingCodec final : public AudioChunkCodec {
  public:
    explicit FailingCodec(int good) : good_(good) {}
    std::expected<void, MediaError> set_packet_loss_percent(int) override { return {}; }
    std::expected<std::size_t, MediaError> encode(std::span<const float, kChunkSamples>, std::span<std::uint8_t> out) override {
        // The count is tested before it goes down. With 1, the first call sees 1 and succeeds, the
        // second sees 0 and fails, and so do later ones.
        if (good_-- <= 0) return std::unexpected(MediaError::codec_error("opus encode"));
        out[0] = 0x94;
        return 1;
    }

  private:
    int good_;
};

TEST(AudioCaptureThread, LoopErrorsEndTheCaptureAfterReleasingThePacket) {
    struct Case {
        const char* name;
        int good_chunks;
        std::optional<MediaError> buffer_error;
        MediaError expected;
    };
    // In the first case the second of three chunks fails while the packet is held. In the second
    // the codec would last for 100 chunks, so the error can only come from taking the buffer.
    const std::vector<Case> cases = {
        {"encoding fails in the middle of a packet", 1, std::nullopt, MediaError::codec_error("opus encode")},
        {"the buffer cannot be taken", 100, MediaError::hresult("IAudioCaptureClient::GetBuffer", 0x80004005),
         MediaError::hresult("IAudioCaptureClient::GetBuffer", 0x80004005)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFixture f;
        f.env.make_codec = [good = c.good_chunks]() -> std::expected<std::unique_ptr<AudioChunkCodec>, MediaError> {
            return std::make_unique<FailingCodec>(good);
        };
        FakeCaptureStream* stream = f.opener->script_stream();
        stream->set_buffer_error(c.buffer_error);
        auto out = f.start();
        ASSERT_THAT(out, HoldsValue());
        auto released = stream->released_frames;
        const auto samples = tone(1'440);  // three chunks in one packet
        stream->push(samples.data(), 1'440);
        auto failed = f.next_event(*out);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->kind, Kind::Failed);
        EXPECT_EQ(failed->error, c.expected);
        auto ended = f.next_event(*out);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->kind, Kind::Ended);
        EXPECT_EQ(ended->error, c.expected);
        // A packet that was taken is released whole, although only one of its chunks was encoded.
        // If the buffer could not be taken there is nothing to release.
        EXPECT_EQ(released->load(), c.buffer_error ? 0u : 1'440u);
        // The error went out with the events and is not repeated here: the stop just joins the
        // finished thread.
        EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
    }
}

TEST(AudioCaptureStart, SetUpFailuresReachTheStartAndTheEvents) {
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> arrange;
        MediaError expected;
    };
    const std::vector<Case> cases = {
        {"refused mix format", [](CaptureFixture& f) { f.opener->script_error(MediaError::not_supported("audio device mix format")); },
         MediaError::not_supported("audio device mix format")},
        {"format without channels",
         [](CaptureFixture& f) { f.opener->script_stream({48'000, 0, SampleKind::Float32}); },
         MediaError::not_supported("audio mix format without channels")},
        {"sample rate beyond 384 kHz",
         [](CaptureFixture& f) { f.opener->script_stream({768'000, 2, SampleKind::Float32}); },
         MediaError::not_supported("audio mix format sample rate")},
        {"encoder set-up",
         [](CaptureFixture& f) {
             f.env.make_codec = []() -> std::expected<std::unique_ptr<AudioChunkCodec>, MediaError> {
                 return std::unexpected(MediaError::codec_error("opus encoder setup"));
             };
         },
         MediaError::codec_error("opus encoder setup")},
        {"a panic while opening",
         [](CaptureFixture& f) {
             // An exception must not leave the capture thread. It comes back from the start as an
             // error value that names the thread.
             f.opener->script([]() -> std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> {
                 throw std::runtime_error("boom");
             });
         },
         MediaError::thread_panicked("media-audio-cap")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFixture f;
        c.arrange(f);
        EXPECT_THAT(f.start(), HoldsError(c.expected));
        // The slot must stay empty after a failed start, or the next start would be refused as
        // already running.
        EXPECT_FALSE(f.slot.capture.has_value());
    }
}

TEST(AudioCaptureStart, ChecksComeBeforeAnyThread) {
    struct Case {
        const char* name;
        AudioCaptureMode mode;
        std::uint32_t pid;
        std::int64_t capability;
        std::optional<MediaError> expected;  // nothing: the start goes on
    };
    const auto too_old = MediaError::not_supported("game-only audio needs Windows 11");
    const std::vector<Case> cases = {
        {"process id 0 is tested first", AudioCaptureMode::ProcessTree, 0, 20'348, MediaError::invalid_config("process id 0")},
        {"one below the capability", AudioCaptureMode::ProcessTree, 42, 20'347, too_old},
        {"the capability query failed", AudioCaptureMode::ProcessTree, 42, -1, too_old},
        {"exactly the capability", AudioCaptureMode::ProcessTree, 42, 20'348, std::nullopt},
        {"the whole mix needs none", AudioCaptureMode::SystemMix, 0, -1, std::nullopt},
        {"off needs none", AudioCaptureMode::Off, 0, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFixture f;
        f.capability = c.capability;
        // A stream is scripted for the refused cases as well, so an open count of 0 means the
        // opener was not asked, not that it had nothing to give.
        f.opener->script_stream();
        auto out = f.start(c.mode, c.pid);
        if (c.expected) {
            EXPECT_THAT(out, HoldsError(*c.expected));
            EXPECT_EQ(f.opener->open_count(), 0u);
        } else {
            EXPECT_THAT(out, HoldsValue());
            EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
        }
    }
}

// Off takes the slot just as a real capture does, though it opens no stream: a second start is
// refused until the stop has freed it.
TEST(AudioCaptureStart, OneCaptureAtATimeAndStopsEmptyTheSlot) {
    for (auto mode : {AudioCaptureMode::Off, AudioCaptureMode::ProcessTree}) {
        SCOPED_TRACE(static_cast<int>(mode));
        CaptureFixture f;
        f.opener->script_stream();
        auto out = f.start(mode, 7);
        ASSERT_THAT(out, HoldsValue());
        EXPECT_EQ(f.opener->opens.size(), mode == AudioCaptureMode::Off ? 0u : 1u);
        EXPECT_THAT(f.start(mode, 7), HoldsError(MediaError::already_running()));
        // The refused start must leave the running capture in the slot, where the stop can still
        // find it.
        EXPECT_TRUE(f.slot.capture.has_value());
        EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
        EXPECT_FALSE(f.slot.capture.has_value());
        EXPECT_THAT(stop_audio_capture(f.slot), HoldsError(MediaError::not_running()));
    }
    CaptureFixture f;
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsError(MediaError::not_running()));
}

TEST(AudioCaptureStart, OffGivesQuietChannelsThatEndOnStop) {
    CaptureFixture f;
    // This copies the shared pointer, so the check below compares identity: Off keeps the slot's
    // counter, while a capturing start replaces it.
    auto before = f.slot.dropped_packets;
    auto out = f.start(AudioCaptureMode::Off);
    ASSERT_THAT(out, HoldsValue());
    EXPECT_EQ(out->control->gain_percent.load(), 100);
    EXPECT_EQ(out->control->loss_percent.load(), 5);
    EXPECT_EQ(f.slot.dropped_packets, before);
    // Empty and not Closed: the channels stay open until the stop, so a receiver can treat Off
    // like a capture that has nothing to deliver.
    EXPECT_THAT(out->packets.try_recv(), HoldsError(rt::RtError::Empty));
    EXPECT_THAT(out->events.try_recv(), HoldsError(rt::RtError::Empty));
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
    auto ended = out->events.try_recv();
    ASSERT_THAT(ended, HoldsValue());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_FALSE(ended->error.has_value());
    EXPECT_THAT(out->events.try_recv(), HoldsError(rt::RtError::Closed));
    EXPECT_THAT(out->packets.try_recv(), HoldsError(rt::RtError::Closed));
}

TEST(AudioCaptureStart, ACapturingStartGetsAFreshDroppedCounter) {
    CaptureFixture f;
    f.slot.dropped_packets->store(17);
    // Holding the old counter keeps its memory in use, so the new one cannot get the same address
    // and the comparison is reliable.
    auto before = f.slot.dropped_packets;
    f.opener->script_stream();
    // The outputs are a temporary, so their receivers are gone at once; the stop must succeed even
    // so.
    ASSERT_THAT(f.start(), HoldsValue());
    EXPECT_NE(f.slot.dropped_packets, before);
    EXPECT_EQ(f.slot.dropped_packets->load(), 0u);
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
}

TEST(AudioCaptureStart, PlatformFailures) {
    {
        CaptureFixture f;
        // ENOMEM is 12, or 0xC, and carried in a Win32 HRESULT it becomes 0x8007000C.
        f.env.make_stop_event = []() -> std::expected<std::unique_ptr<ManualResetEvent>, int> { return std::unexpected(ENOMEM); };
        EXPECT_THAT(f.start(), HoldsError(MediaError::hresult("CreateEventW", 0x8007000C)));
    }
    {
        CaptureFixture f;
        // The function is dropped without being run, so no thread will report back. The start has
        // to take its error from the spawn itself.
        f.env.spawn_thread = [](std::string, std::move_only_function<void()>, sys::ThreadOptions)
            -> std::expected<sys::NamedThread, sys::SysError> { return std::unexpected(sys::SysError::ThreadStart); };
        EXPECT_THAT(f.start(), HoldsError(MediaError::not_supported("cannot spawn the audio thread")));
        EXPECT_FALSE(f.slot.capture.has_value());
    }
}

TEST(AudioCaptureStart, AStreamThatOpensTooSlowlyFailsTheStart) {
    CaptureFixture f;
    f.env.start_limit = 100ms;
    f.opener->script([]() -> std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> {
        // 250 ms against a limit of 100 ms, both in real time, so the start gives up first. The
        // thread may still be in this function by then, which is why the lambda captures nothing
        // from the test.
        std::this_thread::sleep_for(250ms);
        return std::unique_ptr<AudioCaptureStream>(std::make_unique<FakeCaptureStream>());
    });
    EXPECT_THAT(f.start(), HoldsError(MediaError::audio_device_unavailable()));
    EXPECT_FALSE(f.slot.capture.has_value());
}

TEST(AudioCaptureStop, AThreadThatDoesNotFinishInTimeIsLeftToEnd) {
    CaptureFixture f;
    f.env.stop_limit = 50ms;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    // The hook shares ownership of the flags, because the capture thread outlives a stop that gave
    // up on it and may still be reading them.
    auto stuck = std::make_shared<std::atomic<bool>>(true);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    stream->set_before_size([stuck, entered] {
        entered->store(true);
        while (stuck->load()) std::this_thread::sleep_for(1ms);
    });
    while (!entered->load()) std::this_thread::sleep_for(1ms);  // the thread is now stuck in its drain
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsError(MediaError::thread_timeout("media-audio-cap")));
    // The slot is emptied although the old thread still runs, and this is what lets the next start
    // through.
    EXPECT_FALSE(f.slot.capture.has_value());
    f.opener->script_stream();
    EXPECT_THAT(f.start(), HoldsValue());  // a new start is possible at once
    // Freed only after the second start, so both captures exist for a while. `out` still belongs
    // to the first.
    stuck->store(false);
    auto ended = out->events.recv_for(2s);  // the old thread ends on its own, as the stop event stays set
    ASSERT_THAT(ended, HoldsValue());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsValue());
}

TEST(AudioCaptureStop, APanicInTheLoopIsReportedAndGivenToTheJoiner) {
    CaptureFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    // Set after the start has succeeded, so the exception comes from the running loop and not from
    // the set-up.
    stream->set_before_size([] { throw std::runtime_error("boom"); });
    auto failed = f.next_event(*out);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, Kind::Failed);
    EXPECT_EQ(failed->error, MediaError::thread_panicked("media-audio-cap"));
    // Unlike an ordinary loop error, which the stop does not return, a panic is handed over by the
    // join as well as sent as an event.
    EXPECT_THAT(stop_audio_capture(f.slot), HoldsError(MediaError::thread_panicked("media-audio-cap")));
}

}  // namespace
}  // namespace qm::media
