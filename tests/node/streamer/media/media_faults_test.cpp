// The streamer on real media when something breaks: the window closes mid-stream, the encoder fails at its
// opening or later, the sound server's sink goes away, a viewer stops reading. Each ends the stream or
// carries on as it should, and the viewers that are still well keep getting their encoder's frames.
#include "node/streamer/media/live_media_fixture.hpp"

#include <csignal>

namespace qm::node::streamer {
namespace {

class MediaFaultsOverQuic : public LiveMediaOverQuic {
  protected:
    // Runs until every recording has `frames` more frames than it has now; when the limit comes first, says
    // how far each got, what the encoder made and what the streamer reported.
    ::testing::AssertionResult run_until_more_frames(const std::vector<Recording*>& recordings,
                                                     std::size_t frames,
                                                     std::chrono::milliseconds limit = 120s) {
        std::vector<std::size_t> wanted;
        for (const Recording* r : recordings) wanted.push_back(r->numbers.size() + frames);
        const bool done = run_until(
            [&] {
                for (std::size_t i = 0; i < recordings.size(); ++i)
                    if (recordings[i]->numbers.size() < wanted[i]) return false;
                return true;
            },
            limit);
        if (done) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        failure << "in " << limit.count() << " ms:";
        for (std::size_t i = 0; i < recordings.size(); ++i)
            failure << " viewer " << i << " has " << recordings[i]->numbers.size() << " frames of "
                    << wanted[i] << " (" << recordings[i]->audio_datagrams.size() << " sound datagrams);";
        failure << " the encoder made " << encoder_.frame_count() << " frames in " << video_starts_.load()
                << " pipelines; the streamer is " << (streamer_->live() ? "live" : "not live")
                << " and reported since the last look: " << joined(happenings());
        return failure;
    }
    // A viewer's state, for failure messages.
    static std::string story_of(const WatchDriver& viewer) {
        std::string out = "session state " + std::to_string(viewer.session().state().index()) + ", " +
                          std::to_string(viewer.frames_accepted()) + " frames accepted, " +
                          std::to_string(viewer.frames_refused()) + " refused, " +
                          std::to_string(viewer.records().size()) + " records";
        if (viewer.closed())
            out += ", closed (kind " + std::to_string(static_cast<int>(viewer.closed()->kind)) + ")";
        return out;
    }
    static bool has_error(const std::vector<std::string>& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("error"); });
    }
    static std::string joined(const std::vector<std::string>& seen) {
        std::string out;
        for (const auto& s : seen) out += s + "; ";
        return out;
    }
};

TEST_F(MediaFaultsOverQuic, TheWindowClosedMidStreamEndsTheStreamWithSourceClosedAndSendsTheViewersAway) {
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    Recording first, second;
    auto& one = recording_viewer(70, *invite, first, 1);
    auto& two = recording_viewer(71, *invite, second, 2);
    ASSERT_TRUE(run_until_more_frames({&first, &second}, 60));

    animation_->destroy();
    std::vector<std::string> seen;
    ASSERT_TRUE(run_until_reported("error sourceClosed", seen, 30s)) << joined(seen);
    ASSERT_TRUE(run_until_reported("offline", seen, 30s)) << joined(seen);
    EXPECT_FALSE(streamer_->live());
    // The session told both viewers the stream ended and closed their connections.
    ASSERT_TRUE(run_until([&] { return one.closed() && two.closed(); }, 30s));
    for (const WatchDriver* w : {&one, &two}) {
        EXPECT_TRUE(std::holds_alternative<session::viewer::ended::StreamEnded>(w->session().state()))
            << "state " << w->session().state().index();
        EXPECT_EQ(w->closed()->kind, transport::CloseKind::ClosedByPeer);
    }
    (void)expect_encoders_frames(first);
    (void)expect_encoders_frames(second);
}

TEST_F(MediaFaultsOverQuic, AnEncoderThatCannotOpenUndoesTheStartAndTheNextGoLiveStillWorks) {
    encoders_->refuse = true;
    ASSERT_TRUE(commands_.try_send(
        NodeCommand{cmd::GoLive{media::SourceId::window(animation_->window()), QualityPreset::Smooth}}));
    std::vector<std::string> seen;
    ASSERT_TRUE(run_until_reported("offline", seen, 60s)) << joined(seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"starting", "error noHardwareEncoder", "offline"}));
    EXPECT_FALSE(streamer_->live());

    encoders_->refuse = false;
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the second start never went live";
    Recording recording;
    const WatchDriver& viewer = recording_viewer(72, *invite, recording);
    ASSERT_TRUE(run_until_more_frames({&recording}, 60)) << story_of(viewer);
    (void)expect_encoders_frames(recording);
}

TEST_F(MediaFaultsOverQuic, AnEncoderFailingMidStreamIsRebuiltAndTheViewersGoOnFromAKeyFrame) {
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    Recording first, second;
    recording_viewer(73, *invite, first, 1);
    recording_viewer(74, *invite, second, 2);
    ASSERT_TRUE(run_until_more_frames({&first, &second}, 60));
    const std::size_t made_before = encoder_.frame_count();

    encoders_->fail_next_picture = true;
    ASSERT_TRUE(run_until([&] { return encoders_->failures.load() == 1; }, 30s));
    const std::size_t got_before[] = {first.numbers.size(), second.numbers.size()};
    // The rebuilt pipeline's frames reach both viewers, from a key frame on.
    ASSERT_TRUE(run_until_more_frames({&first, &second}, 120));
    EXPECT_TRUE(streamer_->live());
    EXPECT_EQ(video_starts_.load(), 2) << "the pipeline was not rebuilt";
    std::vector<std::string> seen = happenings();
    EXPECT_FALSE(has_error(seen)) << joined(seen);
    const Recording* recordings[] = {&first, &second};
    for (std::size_t v = 0; v < 2; ++v) {
        const Recording& r = *recordings[v];
        const auto key = std::find(r.key_frames.begin() + static_cast<std::ptrdiff_t>(got_before[v]), r.key_frames.end(), true);
        EXPECT_NE(key, r.key_frames.end()) << "viewer " << v << " got no key frame after the failure";
        (void)expect_encoders_frames(r);
    }
    // Each viewer got 120 frames more since the failure, the rebuilt pipeline's: the encoder made at least as
    // many (exactly as many, once, on two busy cores, where nothing more was on its way).
    EXPECT_GE(encoder_.frame_count(), made_before + 120);
}

TEST_F(MediaFaultsOverQuic, TheSinkUnloadedReportsTheAudioDeviceAndTheStreamGoesOnWithoutSound) {
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    Recording recording;
    recording_viewer(75, *invite, recording);
    ASSERT_TRUE(run_until([&] { return recording.audio_datagrams.size() >= 50 && recording.numbers.size() >= 60; },
                          120s));

    const auto unloaded = sound_->pactl("unload-module module-null-sink");
    ASSERT_EQ(unloaded.status, 0) << unloaded.output;
    std::vector<std::string> seen;
    ASSERT_TRUE(run_until_reported("error audioDevice", seen, 60s)) << joined(seen);
    // The pictures go on; the sound has stopped.
    run_for(500ms);
    const std::size_t sound_after = recording.audio_datagrams.size();
    ASSERT_TRUE(run_until_more_frames({&recording}, 120));
    EXPECT_TRUE(streamer_->live());
    EXPECT_EQ(recording.audio_datagrams.size(), sound_after);
    for (auto& h : happenings()) seen.push_back(std::move(h));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "offline"), 0) << joined(seen);
    (void)expect_encoders_frames(recording);
}

TEST_F(MediaFaultsOverQuic, AViewerThatStopsReadingHoldsUpNeitherTheOthersNorTheStop) {
    const auto invite = go_live_on_the_window();
    ASSERT_TRUE(invite.has_value()) << "the stream never went live";
    Recording stuck_recording, well;
    auto& stuck = recording_viewer(76, *invite, stuck_recording, 1);
    auto& reading = recording_viewer(77, *invite, well, 2);
    ASSERT_TRUE(run_until_more_frames({&stuck_recording, &well}, 60));

    // The stuck viewer reads nothing more and reports nothing: its connection stays, its streams fill up.
    stuck.stop();
    ASSERT_TRUE(run_until_more_frames({&well}, 300));
    EXPECT_EQ(reading.frames_refused(), 0u);
    EXPECT_TRUE(streamer_->live());
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    std::vector<std::string> seen;
    ASSERT_TRUE(run_until_reported("offline", seen, 30s)) << joined(seen);
    EXPECT_FALSE(has_error(seen)) << joined(seen);
    ASSERT_TRUE(run_until([&] { return reading.closed().has_value(); }, 30s));
    (void)expect_encoders_frames(well);
}

// The sound server stalls (SIGSTOP) while the capture is rebuilt, so the new capture's start waits for it;
// the stop gives up on that job, and the server comes back before the start's own limit, so the start
// succeeds after its stream has ended. The engine keeps its first audio holder for its whole life; so does
// this fixture.
class StalledSoundServer : public MediaFaultsOverQuic {
  protected:
    void prepare(StreamerStart& start, StreamerOptions& options) override {
        MediaFaultsOverQuic::prepare(start, options);
        first_audio_holder_ = start.audio_holder;
        options.media.audio = [this, audio = options.media.audio](MediaHostHandle host,
                                                                  const std::shared_ptr<MediaHolder>& holder,
                                                                  const AudioCaptureRequest& request) {
            ++captures_entered_;
            auto started = audio(std::move(host), holder, request);
            if (started) ++captures_started_;
            return started;
        };
    }
    void TearDown() override {
        if (sound_ && stalled_) ::kill(sound_->pid(), SIGCONT);
        // Whatever still records is stopped, so that the relays end.
        if (first_audio_holder_) (void)first_audio_holder_->stop();
        first_audio_holder_.reset();
        MediaFaultsOverQuic::TearDown();
    }
    void stall(bool stalled) {
        ASSERT_EQ(::kill(sound_->pid(), stalled ? SIGSTOP : SIGCONT), 0);
        stalled_ = stalled;
    }
    // Threads of this process with the name, read from /proc.
    static std::size_t threads_named(const std::string& name) {
        std::size_t count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name) ++count;
        }
        return count;
    }
    // The record streams open on the sound server in the capture's format (the server has one of its own).
    std::size_t record_streams() const {
        const auto listed = sound_->pactl("list short source-outputs");
        EXPECT_EQ(listed.status, 0) << listed.output;
        std::size_t count = 0;
        for (std::size_t at = listed.output.find("float32le 2ch 48000Hz"); at != std::string::npos;
             at = listed.output.find("float32le 2ch 48000Hz", at + 1))
            ++count;
        return count;
    }

    std::shared_ptr<MediaHolder> first_audio_holder_;
    std::atomic<int> captures_entered_{0};  // starts called
    std::atomic<int> captures_started_{0};  // starts that succeeded
    bool stalled_{false};
};

TEST_F(StalledSoundServer, ACaptureThatStartsAfterTheStopGaveUpOnItsJobIsStoppedAtOnce) {
    ASSERT_TRUE(go_live_on_the_window().has_value()) << "the stream never went live";
    ASSERT_TRUE(
        run_until([&] { return threads_named("media-audio-cap") == 1 && record_streams() == 1; }, 10s))
        << threads_named("media-audio-cap") << " capture threads; "
        << sound_->pactl("list short source-outputs").output;
    ASSERT_EQ(captures_started_.load(), 1);

    stall(true);
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::SetAudioMode{AudioMode::None}}));
    ASSERT_TRUE(run_until(
        [&] { return threads_named("media-audio-cap") == 0 && !streamer_->audio_job().has_value(); }, 10s))
        << "the capture stops although its server does not answer";
    // The new capture waits for the server; the stop waits what is left of the job's 5 s, then gives up on
    // it.
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::SetAudioMode{AudioMode::AllPcAudio}}));
    ASSERT_TRUE(run_until([&] { return captures_entered_.load() == 2; }, 5s));
    ASSERT_TRUE(commands_.try_send(NodeCommand{cmd::Stop{}}));
    std::vector<std::string> seen;
    ASSERT_TRUE(run_until_reported("offline", seen, 15s)) << joined(seen);
    EXPECT_FALSE(streamer_->audio_job().has_value()) << "given up";
    EXPECT_EQ(captures_started_.load(), 1) << "the new capture's start still waits";
    stall(false);
    ASSERT_TRUE(run_until([&] { return captures_started_.load() == 2; }, 10s))
        << "the late start failed, so it proves nothing: its server came back after its limit";

    // Nothing records for the ended stream: the capture's thread ends and its record stream closes.
    EXPECT_TRUE(run_until(
        [&] {
            return threads_named("media-audio-cap") == 0 && threads_named("node-fwd-audio") == 0 &&
                   record_streams() == 0;
        },
        5s))
        << threads_named("media-audio-cap") << " capture threads, " << record_streams() << " record streams";
}

}  // namespace
}  // namespace qm::node::streamer
