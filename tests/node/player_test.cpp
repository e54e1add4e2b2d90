// The player start against playback doubles that report success, report an error, never report or die.
#include "node/player.hpp"

#include <future>
#include <mutex>
#include <variant>
#include <stdexcept>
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

// Succeed reports and then serves until told to stop. Fail reports an error. Silent keeps running
// without a report, so the start must run into its limit. Die returns at once, taking its unsent
// report channel with it, so the start can learn of it before the limit.
enum class Behaviour { Succeed, Fail, Silent, Die };

// Counts across the process, so a thread that an earlier test left detached is included. Tests
// that care about window threads therefore compare a count taken before the start with one taken
// after, rather than expecting zero.
std::size_t threads_named(const std::string& name) {
    const auto names = sys::live_thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}
bool thread_alive(const std::string& name) { return threads_named(name) > 0; }

// Messages to the window land on a channel of the double's own.
struct ChannelPoster : media::WindowPoster {
    explicit ChannelPoster(rt::ThreadSender<std::pair<std::uint32_t, std::uint64_t>> tx) : messages(std::move(tx)) {}
    bool post(std::uint32_t message, std::uint64_t parameter) override {
        // False tells the caller that the message did not get through, for example because the
        // window double has already returned and dropped the receiving end.
        return messages.try_send({message, parameter}).has_value();
    }
    rt::ThreadSender<std::pair<std::uint32_t, std::uint64_t>> messages;
};

// The window destroys itself on the presenter's end only once the stage is closed; a silent window waits
// until told. Doubles give up after 5 s without a message, well past the tests' 1 s start-up limit.
void window_double(Behaviour how, std::shared_ptr<std::atomic<int>> closes, WindowThreadContext ctx) {
    // ctx was passed by value, so returning here also destroys the report sender without a word
    // having been sent.
    if (how == Behaviour::Die) return;
    // Leaves before a poster is installed, so no close message can reach this double and the count
    // of closes stays at 0.
    if (how == Behaviour::Fail) {
        (void)ctx.report.try_send(std::unexpected(MediaError::hresult("CreateWindowExW", 0x80070005)));
        return;
    }
    // Unbounded, so that a post from another thread is not refused for want of room while this
    // loop is busy.
    auto [tx, messages] = rt::thread_channel<std::pair<std::uint32_t, std::uint64_t>>(rt::kUnbounded);
    // Installed before the report: once the start has seen success it may close the stage at any
    // moment, and that close has to find a poster or the loop below would sit out its 5 s.
    ctx.stage->set_window_poster(std::make_shared<ChannelPoster>(std::move(tx)));
    // 42 is the window value that BothHalvesStartAndRegister reads back from the Stage. A silent
    // window skips this line but still enters the loop, with its poster in place.
    if (how == Behaviour::Succeed) (void)ctx.report.try_send(std::uint64_t{42});
    for (;;) {
        auto message = messages.recv_for(5s);
        if (!message) return;
        // Both conditions are needed: the presenter's end on an open stage is swallowed and the
        // loop goes on. A presenter double that fails or dies posts nothing itself, so in those
        // cases the message counted here comes from the start's own clean-up.
        if (message->first == media::kPresenterEndedMessage && ctx.stage->closed()) {
            // The counter is shared with the test through a shared_ptr, so it is still there for a
            // window thread that outlives the test's Doubles.
            ++*closes;
            return;
        }
    }
}

// Posts the presenter's end to the window as it leaves.
void presenter_double(Behaviour how, std::function<void()> before_report, PresenterContext ctx) {
    // Runs on the presenter thread ahead of every behaviour, while the start is still waiting for
    // the report. A test uses it to change the world in the middle of a start.
    if (before_report) before_report();
    if (how == Behaviour::Die) return;
    if (how == Behaviour::Fail) {
        (void)ctx.report.try_send(std::unexpected(MediaError::no_hardware_decoder(media::VideoCodec::H264)));
        return;
    }
    // A silent presenter goes on to read commands, so after the start has given up on it, it still
    // obeys the shutdown and can be joined.
    if (how == Behaviour::Succeed) (void)ctx.report.try_send({});
    for (;;) {
        auto command = ctx.commands.recv_for(5s);
        // Other commands are taken and ignored. An empty result, from 5 s without a command or
        // from a closed queue, ends the loop as a shutdown does.
        if (!command || std::holds_alternative<media::ShutdownCommand>(*command)) break;
    }
    // Set before the message is posted, so that whoever reacts to the message already finds the
    // flag true.
    ctx.stage->presenter_finished = true;
    (void)ctx.stage->post_window(media::kPresenterEndedMessage, 0);
}

void audio_double(Behaviour how, AudioOutputContext ctx) {
    if (how == Behaviour::Die) return;
    // Unlike the other two doubles, a failing audio thread does not return after its report but
    // goes on to wait for the stop. The start has to set that stop for the thread to be gone when
    // MixerFailuresLeaveTheStage looks for it.
    if (how == Behaviour::Fail) (void)ctx.report.try_send(std::unexpected(MediaError::audio_device_unavailable()));
    if (how == Behaviour::Succeed) (void)ctx.report.try_send({});
    ctx.stop->wait_for(5s);
}

// By default everything succeeds; a test changes the one part it is about and passes the whole to
// start().
struct Doubles {
    Behaviour window = Behaviour::Succeed;
    Behaviour presenter = Behaviour::Succeed;
    Behaviour audio = Behaviour::Succeed;
    std::function<void()> before_presenter_report;
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

    // The lambdas hold copies of the behaviours, so the bodies may outlive this object, as they do
    // with the temporary Doubles{} in later tests. Changing a field after this call has no effect
    // on bodies already made; the close counter alone stays shared.
    PlayerBodies bodies() const {
        return PlayerBodies{
            [w = window, c = closes](WindowThreadContext ctx) { window_double(w, c, std::move(ctx)); },
            [p = presenter, f = before_presenter_report](PresenterContext ctx) { presenter_double(p, f, std::move(ctx)); },
            [a = audio](AudioOutputContext ctx) { audio_double(a, std::move(ctx)); },
        };
    }
};

PlayerPlatform quick_platform() {
    PlayerPlatform platform;
    // The 5 s start-up limit, shortened so that silent doubles do not hold the suite, yet long enough for a
    // double that does report to start its thread and answer on a loaded machine (100 ms was not).
    platform.startup_limit = 1s;
    // Everything else keeps the platform's defaults. Tests replace single members on top of this,
    // such as the thread starter, the event factory or the mixer's stop limit.
    return platform;
}

// Each test gets a fresh fixture and with it two open hosts, so a test may close a host without
// affecting the next one.
class PlayerTest : public ::testing::Test {
protected:
    // Returns the two halves separately, because one can fail while the other starts. The
    // references captured by the worker stay valid, since get() blocks until the call has
    // returned.
    std::pair<StageResult, MixerResult> start(const Doubles& doubles, const PlayerPlatform& platform = quick_platform()) {
        // A blocking worker thread, not the UI thread.
        return std::async(std::launch::async, [&] {
                   return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(), doubles.bodies(), platform);
               }).get();
    }
    // Both hosts are given the test's own thread as the UI thread. That is why start() needs a
    // worker, and why RefusedOnTheUiThread is refused when it calls directly.
    MediaHostHandle stage_host = std::make_shared<MediaHost>(std::this_thread::get_id());
    MediaHostHandle mixer_host = std::make_shared<MediaHost>(std::this_thread::get_id());
};

TEST_F(PlayerTest, BothHalvesStartAndRegister) {
    Doubles doubles;
    // Taken before the start, because a silent window from another test may still be waiting out
    // its 5 s.
    const std::size_t windows_before = threads_named("media-player-win");
    auto [stage, mixer] = start(doubles);
    ASSERT_THAT(stage, HoldsValue());
    ASSERT_THAT(mixer, HoldsValue());
    EXPECT_EQ((*stage)->window(), 42u);
    EXPECT_EQ(stage_host->live_objects(MediaObjectKind::Stage).size(), 1u);
    EXPECT_EQ(mixer_host->live_objects(MediaObjectKind::Mixer).size(), 1u);
    EXPECT_TRUE(thread_alive("media-present"));
    // The host no longer counts the start as a call in progress once its result has been handed
    // over.
    EXPECT_EQ(stage_host->calls_in_progress(), 0u);
    // Releasing the Stage closes its window and joins both threads; stopping the Mixer ends its thread.
    stage.value().reset();
    EXPECT_EQ(*doubles.closes, 1);
    stop_mixer_call(std::move(*mixer));
    EXPECT_EQ(threads_named("media-player-win"), windows_before);
    EXPECT_FALSE(thread_alive("media-present"));
    EXPECT_FALSE(thread_alive("media-audio-out"));
}

TEST_F(PlayerTest, WindowThatNeverReportsIsLeftDetachedAndTheMixerStillStarts) {
    Doubles doubles;
    doubles.window = Behaviour::Silent;
    auto [stage, mixer] = start(doubles);
    // The window double sent no error, so the start makes its own: the name of the part that did
    // not answer, with code 0.
    EXPECT_THAT(stage, HoldsError(MediaError::hresult("stage window", 0)));
    EXPECT_THAT(mixer, HoldsValue());
    // The start gave up after 1 s while the double waits up to 5 s for a message, so its thread is
    // still running at this point.
    EXPECT_TRUE(thread_alive("media-player-win"));  // it ends on its own later
}

TEST_F(PlayerTest, StageFailuresTable) {
    struct Case {
        const char* what;
        Behaviour window, presenter;
        MediaError error;
        int closes;  // close messages the window obeyed
    };
    // A part that reports gives its own error; one that dies and one that stays silent give the
    // same error with code 0. The close count is 0 where no window came up and 1 where a working
    // window had to be taken down because of its presenter.
    const Case cases[] = {
        {"window dies", Behaviour::Die, Behaviour::Succeed, MediaError::hresult("stage window", 0), 0},
        {"window fails", Behaviour::Fail, Behaviour::Succeed, MediaError::hresult("CreateWindowExW", 0x80070005), 0},
        {"presenter fails", Behaviour::Succeed, Behaviour::Fail, MediaError::no_hardware_decoder(media::VideoCodec::H264), 1},
        {"presenter silent", Behaviour::Succeed, Behaviour::Silent, MediaError::hresult("stage presenter", 0), 1},
        {"presenter dies", Behaviour::Succeed, Behaviour::Die, MediaError::hresult("stage presenter", 0), 1},
    };
    for (const auto& c : cases) {
        Doubles doubles;
        doubles.window = c.window;
        doubles.presenter = c.presenter;
        auto [stage, mixer] = start(doubles);
        EXPECT_THAT(stage, HoldsError(c.error)) << c.what;
        // Read without waiting: the start has already joined the window thread in the cases that
        // expect 1, so the count is final.
        EXPECT_EQ(*doubles.closes, c.closes) << c.what;
        EXPECT_THAT(mixer, HoldsValue()) << c.what;
        if (c.closes) {
            EXPECT_FALSE(thread_alive("media-present")) << c.what << ": both threads are joined";
        }
    }
}

TEST_F(PlayerTest, MixerFailuresLeaveTheStage) {
    for (Behaviour how : {Behaviour::Fail, Behaviour::Silent, Behaviour::Die}) {
        Doubles doubles;
        doubles.audio = how;
        auto [stage, mixer] = start(doubles);
        EXPECT_THAT(stage, HoldsValue());
        // One error for three behaviours: the failing double reports this very error, and the
        // start gives it as well for a thread that is silent or dies.
        // TheMixerResultIsTheAudioThreadsOwnError uses another error to tell the two sources
        // apart.
        EXPECT_THAT(mixer, HoldsError(MediaError::audio_device_unavailable()));
        EXPECT_FALSE(thread_alive("media-audio-out"));
    }
}

TEST_F(PlayerTest, PlatformFailures) {
    PlayerPlatform no_threads = quick_platform();
    // Refuses every thread and drops the body unrun. The two halves then word the refusal in their
    // own way, as the next checks show.
    no_threads.start_thread = [](std::string, std::move_only_function<void()>) -> std::expected<sys::NamedThread, sys::SysError> {
        return std::unexpected(sys::SysError::ThreadStart);
    };
    auto [stage, mixer] = start(Doubles{}, no_threads);
    EXPECT_THAT(stage, HoldsError(MediaError::hresult("spawn media-player-win", 0)));
    EXPECT_THAT(mixer, HoldsError(MediaError::not_supported("cannot spawn the audio thread")));

    // Each half recognises one of the codes as the loss of its own device. The first becomes
    // device_lost for the stage but stays a plain CreateEventW error for the mixer; with the
    // second it is the other way round.
    for (auto [code, stage_error, mixer_error] :
         {std::tuple{0x887A0005u, MediaError::device_lost(), MediaError::hresult("CreateEventW", 0x887A0005)},
          std::tuple{0x88890004u, MediaError::hresult("CreateEventW", 0x88890004), MediaError::audio_device_unavailable()}}) {
        PlayerPlatform no_events = quick_platform();
        no_events.create_event = [code](bool) -> std::expected<std::shared_ptr<ThreadEvent>, std::uint32_t> {
            return std::unexpected(code);
        };
        auto [s, m] = start(Doubles{}, no_events);
        EXPECT_THAT(s, HoldsError(stage_error));
        EXPECT_THAT(m, HoldsError(mixer_error));
    }
}

TEST_F(PlayerTest, AHostThatClosesBeforeRegistrationGetsNothing) {
    Doubles doubles;
    // Closes both hosts from the presenter thread before its report, so the Stage is complete only
    // after its host has stopped taking objects. The handles are captured as shared copies.
    doubles.before_presenter_report = [host = stage_host, mixer = mixer_host] {
        host->close();
        mixer->close();
    };
    auto [stage, mixer] = start(doubles);
    EXPECT_THAT(stage, HoldsError(MediaError::closed()));
    EXPECT_THAT(mixer, HoldsError(MediaError::closed()));
    EXPECT_EQ(*doubles.closes, 1);  // the released Stage closed its window
    EXPECT_FALSE(thread_alive("media-present"));
}

TEST_F(PlayerTest, TheMixerResultIsTheAudioThreadsOwnError) {
    // Different from the error the start uses for a thread that does not answer, so a match proves
    // that the thread's own report came through.
    const MediaError own = MediaError::hresult("IAudioClient::Initialize", 0x88890008);
    PlayerBodies bodies = Doubles{}.bodies();
    // This body ends right after its report, so the error must still be readable when the thread
    // has already gone.
    bodies.audio_output_main = [own](AudioOutputContext ctx) { (void)ctx.report.try_send(std::unexpected(own)); };
    // The fixture's start() takes Doubles; a test with a body of its own makes the call itself,
    // still from a worker thread.
    auto [stage, mixer] = std::async(std::launch::async, [&] {
                              return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(), bodies,
                                                       quick_platform());
                          }).get();
    EXPECT_THAT(stage, HoldsValue());
    EXPECT_THAT(mixer, HoldsError(own));
}

TEST_F(PlayerTest, AMixerHostThatClosesDuringItsStartGetsNothingAndTheThreadStops) {
    PlayerBodies bodies = Doubles{}.bodies();
    bodies.audio_output_main = [host = mixer_host](AudioOutputContext ctx) {
        host->close();  // after the gate let the start in, before the Mixer registers
        (void)ctx.report.try_send({});
        // Without a stop from the start this wait would run for 5 s, and the check below, made as
        // soon as the start returns, would still find the thread.
        ctx.stop->wait_for(5s);
    };
    auto [stage, mixer] = std::async(std::launch::async, [&] {
                              return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(), bodies,
                                                       quick_platform());
                          }).get();
    EXPECT_THAT(stage, HoldsValue());
    EXPECT_THAT(mixer, HoldsError(MediaError::closed()));
    EXPECT_FALSE(thread_alive("media-audio-out"));
}

TEST_F(PlayerTest, StoppingTheMixerReportsAThreadThatOverstaysOrDies) {
    struct Case {
        const char* what;
        bool dies;  // throws once stopped; otherwise ignores the stop until released
        rt::Duration stop_limit;
        MediaError error;
    };
    // The first limit is far below the up to 5 s for which the thread ignores the stop, so it must
    // time out. The second is generous, so that a slow machine does not turn the death of the
    // thread into a timeout.
    const Case cases[] = {
        {"overstays", false, 50ms, MediaError::thread_timeout("media-audio-out")},
        {"dies", true, 5s, MediaError::thread_panicked("media-audio-out")},
    };
    for (const auto& c : cases) {
        // A manual-reset event stays set, so it does not matter whether the thread is already
        // waiting when it is released. It is shared because the detached thread may use it after
        // this pass of the loop has ended.
        auto release = std::make_shared<ThreadEvent>(true);
        PlayerBodies bodies = Doubles{}.bodies();
        bodies.audio_output_main = [dies = c.dies, release](AudioOutputContext ctx) {
            (void)ctx.report.try_send({});
            if (dies) {
                // Waits for the stop before throwing, so the mixer starts normally and the
                // exception falls within stop_mixer().
                ctx.stop->wait_for(5s);
                throw std::runtime_error("audio output lost");
            }
            release->wait_for(5s);
        };
        PlayerPlatform platform = quick_platform();
        platform.mixer_stop_limit = c.stop_limit;
        auto [stage, mixer] = std::async(std::launch::async, [&] {
                                  return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(),
                                                           bodies, platform);
                              }).get();
        ASSERT_THAT(mixer, HoldsValue()) << c.what;
        EXPECT_THAT((*mixer)->stop_mixer(), HoldsError(c.error)) << c.what;
        release->set();  // the overstaying thread, left detached, ends now
    }
}

TEST_F(PlayerTest, StageEventsGoToTheFirstSubscriberOnly) {
    Doubles doubles;
    auto [stage, mixer] = start(doubles);
    ASSERT_THAT(stage, HoldsValue());
    auto first = (*stage)->subscribe_stage_events();
    EXPECT_EQ(first.try_recv(), std::unexpected(rt::RtError::Empty));  // the stage's own channel: open
    auto again = (*stage)->subscribe_stage_events();
    // A second subscription is not refused outright: it yields a receiver whose channel is already
    // closed, whereas Empty above means open with nothing waiting.
    EXPECT_EQ(again.try_recv(), std::unexpected(rt::RtError::Closed));
    stop_mixer_call(std::move(*mixer));
}

TEST_F(PlayerTest, TheHandlesCarryTheStageAndMixerOperationsToTheirThreads) {
    // The presenter double records the commands it sees; the audio double the mixer commands.
    auto seen = std::make_shared<std::vector<std::size_t>>();
    // The presenter thread appends to the list while the test thread reads it, hence a lock on
    // both sides.
    auto seen_mutex = std::make_shared<std::mutex>();
    PlayerBodies bodies = Doubles{}.bodies();
    bodies.presenter_main = [seen, seen_mutex](PresenterContext ctx) {
        (void)ctx.report.try_send({});
        for (;;) {
            auto command = ctx.commands.recv_for(2s);
            if (!command) break;
            std::lock_guard lock(*seen_mutex);
            // Records the position of the alternative in the command variant, so the numbers
            // expected below depend on the order in which the commands are declared there.
            seen->push_back(command->index());
            if (std::holds_alternative<media::ShutdownCommand>(*command)) break;
        }
        (void)ctx.stage->post_window(media::kPresenterEndedMessage, 0);
    };
    auto adds = std::make_shared<std::atomic<int>>(0);
    bodies.audio_output_main = [adds](AudioOutputContext ctx) {
        (void)ctx.report.try_send({});
        bool stopping = false;
        while (!stopping) {
            // The wait doubles as the polling interval. The stop is read before the queue is
            // drained, so the last pass still picks up an add that was sent before the stop.
            stopping = ctx.stop->wait_for(5ms);
            while (auto command = ctx.commands.try_recv()) {
                if (std::holds_alternative<media::MixerAddCommand>(*command)) ++*adds;
            }
        }
        (void)ctx.own_events->send_dropping_oldest(ctx.events, media::MixerStoppedEvent{});
    };
    auto [stage, mixer] = std::async(std::launch::async, [&] {
                              return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(), bodies,
                                                       quick_platform());
                          }).get();
    ASSERT_THAT(stage, HoldsValue());
    ASSERT_THAT(mixer, HoldsValue());
    auto events = (*stage)->subscribe_stage_events();
    auto tile = (*stage)->add_tile(media::TileSpec{"a", 1, 1280, 720, 60, media::VideoCodec::H264, 100, 31});
    ASSERT_THAT(tile, HoldsValue());
    EXPECT_EQ(*tile, 1u);
    EXPECT_THAT((*stage)->remove_tile(*tile), HoldsValue());
    // The presenter double sends no events, so this one comes from the handle's own side, and it
    // is already queued when remove_tile() returns.
    EXPECT_EQ(events.try_recv(), (StageEvent{media::StageTileEvent{1, media::TileEnded{}}}));
    (*stage)->wait_stage_closed();
    EXPECT_EQ(events.try_recv(), (StageEvent{media::StageClosedEvent{}}));
    EXPECT_THAT((*stage)->add_tile(media::TileSpec{}), HoldsError(MediaError::closed()));
    {
        std::lock_guard lock(*seen_mutex);
        using I = std::vector<std::size_t>;
        // AddTile, SetLayout, RemoveTile, SetLayout, Shutdown.
        EXPECT_EQ(*seen, (I{0, 2, 1, 2, 7}));
    }

    auto mixer_events = (*mixer)->subscribe_mixer_events();
    // The stage never had a tile 7; the mixer takes the id as given.
    EXPECT_THAT((*mixer)->add_tile_stream(7), HoldsValue());
    EXPECT_THAT((*mixer)->stop_mixer(), HoldsValue());
    // Final by now, because stop_mixer() has waited for the thread, which drains its commands
    // before it ends.
    EXPECT_EQ(adds->load(), 1);
    EXPECT_EQ(mixer_events.try_recv(), (MixerEvent{media::MixerStoppedEvent{}}));
    EXPECT_THAT((*mixer)->add_tile_stream(8), HoldsError(MediaError::closed()));
}

TEST(ThreadEventTest, AnAutoResetEventIsConsumedByTheWaitAndAManualOneStaysSet) {
    // The flag chooses the kind of event: false resets itself, true stays set until it is reset.
    ThreadEvent automatic(false), manual(true);
    automatic.set();
    manual.set();
    EXPECT_TRUE(automatic.wait_for(0ms));
    // The wait before this one used up the signal. A limit of 0 ms merely polls, so the failing
    // check costs no time.
    EXPECT_FALSE(automatic.wait_for(0ms));
    EXPECT_FALSE(automatic.is_set());
    EXPECT_TRUE(manual.wait_for(0ms));
    EXPECT_TRUE(manual.wait_for(0ms));
    EXPECT_TRUE(manual.is_set());
}

TEST_F(PlayerTest, RefusedOnTheUiThread) {
    Doubles doubles;
    const std::size_t windows_before = threads_named("media-player-win");
    // Called straight from the test thread, which the hosts know as the UI thread. Both halves
    // must refuse before they start any thread, as the counts below confirm.
    auto [stage, mixer] = start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(), doubles.bodies(), quick_platform());
    EXPECT_THAT(stage, HoldsError(MediaError::not_supported("media objects on the UI thread")));
    EXPECT_THAT(mixer, HoldsError(MediaError::not_supported("media objects on the UI thread")));
    EXPECT_EQ(threads_named("media-player-win"), windows_before);
    EXPECT_FALSE(thread_alive("media-audio-out"));
}

}  // namespace
}  // namespace qm::node
