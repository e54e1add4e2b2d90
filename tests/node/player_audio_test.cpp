// The player start with playback's own bodies on a private X server and sound server: the Mixer plays what
// it is given, a server that is not there fails the Mixer's start, and the whole player starts and closes.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio/support/pulse_server.hpp"
#include "media/support/x_server.hpp"
#include "node/player_bodies.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;
using media::MediaError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// A stage that starts and does nothing: the window reports, the presenter waits for its shutdown.
PlayerBodies quiet_stage_with_audio(const MediaEnvironment& environment) {
    PlayerBodies bodies;
    // Window and presenter end in a fixed order: the window body reports, then stays until the
    // presenter has set presenter_finished.
    bodies.window_main = [](WindowThreadContext ctx) {
        (void)ctx.report.try_send(std::uint64_t{1});
        while (!ctx.stage->presenter_finished) std::this_thread::sleep_for(5ms);
    };
    bodies.presenter_main = [](PresenterContext ctx) {
        (void)ctx.report.try_send({});
        // Commands other than the shutdown are ignored. Two seconds without a command, or a closed
        // channel, end the loop as well, so a stage that is never shut down does not hang the
        // test.
        for (;;) {
            auto command = ctx.commands.recv_for(2s);
            if (!command || std::holds_alternative<media::ShutdownCommand>(*command)) break;
        }
        // Set as the last step, because the window thread ends as soon as it sees it.
        ctx.stage->presenter_finished = true;
    };
    // The only real body of the three, so the Mixer can be tested without a display.
    bodies.audio_output_main = playback_audio_output(environment);
    return bodies;
}

// Both hosts take the calling thread for the UI thread, where media calls are refused, so the
// start runs on another one. Waiting for its result here keeps the captured references valid.
std::pair<StageResult, MixerResult> start(const PlayerBodies& bodies) {
    auto stage_host = std::make_shared<MediaHost>(std::this_thread::get_id());
    auto mixer_host = std::make_shared<MediaHost>(std::this_thread::get_id());
    return std::async(std::launch::async,
                      [&] {
                          return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(),
                                                   bodies);
                      })
        .get();
}

TEST(PlayerAudioTest, TheMixerPlaysOnTheEnginesSoundServer) {
    QM_REQUIRE_FACILITY("a PulseAudio server", media::testing::PulseServer::tools_present(),
                        qm::testing::package("pulseaudio"));
    std::string error;
    auto server = media::testing::PulseServer::start(error);
    ASSERT_TRUE(server) << error;
    // The display is left empty because the quiet stage does not open one.
    auto [stage, mixer] = start(quiet_stage_with_audio(MediaEnvironment{"", server->address()}));
    ASSERT_THAT(mixer, HoldsValue());
    auto events = (*mixer)->subscribe_mixer_events();
    ASSERT_THAT((*mixer)->add_tile_stream(1), HoldsValue());
    // A null sink takes its first writes into a block of up to two seconds, then asks in periods.
    const auto before = (*mixer)->render_stats()->frames_written.load();
    // No audio packet is pushed in this test, so a rising frame count shows that the Mixer feeds
    // the device even while its stream has nothing to play.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((*mixer)->render_stats()->frames_written.load() <= before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT((*mixer)->render_stats()->frames_written.load(), before) << "the device is fed";
    // Asks the private server itself, which shows that the Mixer connected there and not to the
    // user's own sound server.
    EXPECT_EQ(server->pactl("list short sink-inputs").output.empty(), false);
    EXPECT_THAT((*mixer)->stop_mixer(), HoldsValue());
    // The subscription was made before the stream was added, so the stop must also be the first
    // event it delivers.
    EXPECT_EQ(events.recv_for(10s), (MixerEvent{media::MixerStoppedEvent{}}));
    // Stream 1 was added above, so the refusal comes from the stopped Mixer and not from an
    // unknown stream.
    EXPECT_THAT((*mixer)->set_stream_muted(1, false), HoldsError(MediaError::closed()));
}

// The two halves have separate results: the address leads to no socket, which fails the Mixer
// while the stage is still returned as started.
TEST(PlayerAudioTest, NoSoundServerFailsTheMixerAndLeavesTheStage) {
    auto [stage, mixer] =
        start(quiet_stage_with_audio(MediaEnvironment{"", "unix:/nonexistent/qm-no-server"}));
    EXPECT_THAT(stage, HoldsValue());
    EXPECT_THAT(mixer, HoldsError(MediaError::audio_device_unavailable()));
}

TEST(PlayerAudioTest, PlaybacksOwnBodiesStartBothHalvesOnTheEnginesDisplayAndServer) {
    QM_START_X_SERVER(x);
    QM_REQUIRE_FACILITY("a PulseAudio server", media::testing::PulseServer::tools_present(),
                        qm::testing::package("pulseaudio"));
    std::string error;
    auto server = media::testing::PulseServer::start(error);
    ASSERT_TRUE(server) << error;
    auto [stage, mixer] = start(playback_bodies(MediaEnvironment{x->display(), server->address()}));
    ASSERT_THAT(stage, HoldsValue());
    ASSERT_THAT(mixer, HoldsValue());
    // Reads the title back through a separate X client, so the window id has to name a real window
    // on the private display. xprop prints text in quotes, and including them in the search
    // matches the whole title, not part of a longer one.
    auto window = media::testing::run_x_client(
        *x, {"xprop", "-id", std::to_string((*stage)->window()), "_NET_WM_NAME"});
    ASSERT_TRUE(window) << window.error();
    EXPECT_NE(window->find("\"Quillmere\""), std::string::npos);
    // Subscribed before the close, so that its event is not missed.
    auto events = (*stage)->subscribe_stage_events();
    (*stage)->wait_stage_closed();
    EXPECT_EQ(events.recv_for(10s), (StageEvent{media::StageClosedEvent{}}));
    EXPECT_TRUE((*stage)->shared()->presenter_finished.load());
    // The Mixer is still running after the stage has closed and needs a stop of its own.
    EXPECT_THAT((*mixer)->stop_mixer(), HoldsValue());
}

}  // namespace
}  // namespace qm::node
