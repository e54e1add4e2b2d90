// The audio capture's start and stop as media calls, on a holder, against the scripted capture stream.

#include "node/audio_calls.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio/support/fake_capture.hpp"
#include "node/media_calls.hpp"
#include "support/expected_matchers.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;
using media::AudioCaptureMode;
using media::MediaError;
using media::testing::FakeCaptureStream;
using media::testing::FakeOpener;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using Kind = media::AudioCaptureEvent::Kind;

struct AudioCallFixture {
    AudioCallFixture() {
        env.capability = [] { return media::kProcessAudioCapability; };
        env.opener = opener;
        env.clock = clock;
        env.raise_priority = false;
    }

    std::expected<media::AudioCaptureOutputs, MediaError> start(AudioCaptureMode mode = AudioCaptureMode::SystemMix,
                                                                std::uint32_t pid = 0) {
        return start_audio_capture_call(host, holder, mode, pid, clock->now(), env);
    }

    // Runs the streamer's stop job (no forwarders here) and checks that it hands the holder back.
    void stop() { EXPECT_EQ(stop_audio_capture_call({}, holder), holder); }

    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    media::AudioCaptureEnvironment env;
    // No UI thread recorded: every test thread may make media objects.
    MediaHostHandle host = std::make_shared<MediaHost>(std::thread::id());
    std::shared_ptr<MediaHolder> holder = make_audio_capture_holder();
};

std::optional<media::AudioCaptureEvent> next_event(media::AudioCaptureOutputs& out) {
    auto event = out.events.recv_for(3s);
    if (!event) return std::nullopt;
    return *event;
}

void expect_ended_and_closed(media::AudioCaptureOutputs& out) {
    auto ended = next_event(out);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, Kind::Ended);
    EXPECT_FALSE(ended->error.has_value());
    EXPECT_THAT(out.events.try_recv(), HoldsError(rt::RtError::Closed));
}

TEST(AudioCaptureCallTest, RefusedAtTheGateBeforeAnyCapture) {
    struct Case {
        const char* name;
        std::function<MediaHostHandle()> make_host;
        MediaError expected;
    };
    const std::vector<Case> cases = {
        {"on the UI thread", [] { return std::make_shared<MediaHost>(std::this_thread::get_id()); },
         MediaError::not_supported("media objects on the UI thread")},
        {"the host closed",
         [] {
             auto host = std::make_shared<MediaHost>(std::thread::id());
             host->close();
             return host;
         },
         MediaError::closed()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioCallFixture f;
        f.host = c.make_host();
        f.opener->script_stream();
        for (auto mode : {AudioCaptureMode::SystemMix, AudioCaptureMode::Off}) {
            EXPECT_THAT(f.start(mode), HoldsError(c.expected));
        }
        EXPECT_EQ(f.opener->open_count(), 0u);
        EXPECT_FALSE(f.holder->holds_object());
        EXPECT_FALSE(f.holder->poisoned());
        EXPECT_EQ(f.host->calls_in_progress(), 0u);
        EXPECT_THAT(f.holder->stop(), HoldsError(MediaError::not_running()));
    }
}

TEST(AudioCaptureCallTest, StartsOneProgramsCaptureInTheHolderAndTheStopCallEndsIt) {
    AudioCallFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto released = stream->released;  // the stream itself goes with the capture
    auto out = f.start(AudioCaptureMode::ProcessTree, 4242);
    ASSERT_THAT(out, HoldsValue());
    ASSERT_EQ(f.opener->open_count(), 1u);
    EXPECT_EQ(f.opener->opens[0], std::make_pair(AudioCaptureMode::ProcessTree, std::uint32_t{4242}));
    EXPECT_TRUE(f.holder->holds_object());
    EXPECT_EQ(f.host->calls_in_progress(), 0u);
    auto dropped = audio_dropped_packets(f.holder);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->load(), 0u);

    // The capture runs: a pushed chunk comes out as a packet.
    const std::vector<float> samples(480 * 2, 0.25f);
    stream->push(samples.data(), 480);
    auto packet = out->packets.recv_for(3s);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->seq, 0u);

    // A second start finds the running capture and opens nothing.
    EXPECT_THAT(f.start(AudioCaptureMode::SystemMix), HoldsError(MediaError::already_running()));
    EXPECT_EQ(f.opener->open_count(), 1u);
    EXPECT_TRUE(f.holder->holds_object());

    f.stop();
    expect_ended_and_closed(*out);
    EXPECT_TRUE(released->load());
    EXPECT_FALSE(f.holder->holds_object());
    EXPECT_FALSE(f.holder->poisoned());
    // Nothing left to stop.
    EXPECT_THAT(f.holder->stop(), HoldsError(MediaError::not_running()));

    // The holder takes a new capture at once.
    f.opener->script_stream();
    auto again = f.start();
    ASSERT_THAT(again, HoldsValue());
    EXPECT_NE(audio_dropped_packets(f.holder), dropped);
    f.stop();
    expect_ended_and_closed(*again);
}

TEST(AudioCaptureCallTest, OffIsHeldAndKeepsTheLastCapturesCounter) {
    AudioCallFixture f;
    f.opener->script_stream();
    auto mix = f.start();
    ASSERT_THAT(mix, HoldsValue());
    auto counter = audio_dropped_packets(f.holder);
    f.stop();
    expect_ended_and_closed(*mix);

    auto off = f.start(AudioCaptureMode::Off);
    ASSERT_THAT(off, HoldsValue());
    EXPECT_TRUE(f.holder->holds_object());
    EXPECT_EQ(audio_dropped_packets(f.holder), counter);
    EXPECT_THAT(f.start(AudioCaptureMode::Off), HoldsError(MediaError::already_running()));
    EXPECT_THAT(off->events.try_recv(), HoldsError(rt::RtError::Empty));
    f.stop();
    expect_ended_and_closed(*off);
    EXPECT_THAT(off->packets.try_recv(), HoldsError(rt::RtError::Closed));
}

TEST(AudioCaptureCallTest, ReleasingTheLastHolderReferenceStopsTheCapture) {
    AudioCallFixture f;
    FakeCaptureStream* stream = f.opener->script_stream();
    auto released = stream->released;
    auto out = f.start();
    ASSERT_THAT(out, HoldsValue());
    f.holder.reset();
    expect_ended_and_closed(*out);
    EXPECT_TRUE(released->load());
}

TEST(AudioCaptureCallTest, APanicInTheStartPoisonsTheHolderButTheThreadsOwnDoesNot) {
    // A panic of the capture thread while it opens its stream is that thread's failure, reported as its own.
    AudioCallFixture f;
    f.opener->script([]() -> std::expected<std::unique_ptr<media::AudioCaptureStream>, MediaError> {
        throw std::runtime_error("open fault");
    });
    EXPECT_THAT(f.start(), HoldsError(MediaError::thread_panicked("media-audio-cap")));
    EXPECT_FALSE(f.holder->poisoned());
    EXPECT_FALSE(f.holder->holds_object());

    // A panic inside the call's own work poisons the holder and still leaves the host.
    f.env.capability = []() -> std::int64_t { throw std::runtime_error("capability fault"); };
    EXPECT_THAT(f.start(), HoldsError(MediaError::thread_panicked("media-call")));
    EXPECT_TRUE(f.holder->poisoned());
    EXPECT_FALSE(f.holder->holds_object());
    EXPECT_EQ(f.host->calls_in_progress(), 0u);

    // Later starts are refused, whatever the mode, before anything is opened.
    f.env.capability = [] { return media::kProcessAudioCapability; };
    f.opener->script_stream();
    for (auto mode : {AudioCaptureMode::SystemMix, AudioCaptureMode::Off}) {
        EXPECT_THAT(f.start(mode), HoldsError(MediaError::thread_panicked("media-call")));
    }
    EXPECT_EQ(f.opener->open_count(), 1u);
    EXPECT_FALSE(f.holder->holds_object());
    // The stop still runs on a poisoned holder.
    EXPECT_THAT(f.holder->stop(), HoldsError(MediaError::not_running()));
}

}  // namespace
}  // namespace qm::node
