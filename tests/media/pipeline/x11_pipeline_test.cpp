// The whole pipeline on a real X server: an animated window captured, paced, converted and encoded by
// libx264, the access units read back by ffprobe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "media/capture_support/animation.hpp"
#include "media/pipeline/pacer_thread.hpp"
#include "media/pipeline/video_pipeline.hpp"
#include "media/support/x_server.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsValue;
namespace ev = pipeline_event;

#if defined(__has_feature)
#define QM_HAS_FEATURE(x) __has_feature(x)
#else
#define QM_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QM_HAS_FEATURE(address_sanitizer) || \
    QM_HAS_FEATURE(thread_sanitizer)
// Sanitized builds (g++ names them with __SANITIZE_*__, clang through __has_feature) run the same checks
// over a shorter stretch.
constexpr int kRunSeconds = 3;
#else
constexpr int kRunSeconds = 10;
#endif

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

using testing::Animation;

VideoPipelineEnvironment x11_environment(const std::string& display) {
    auto pacer = std::make_shared<PacerEnvironment>();
    pacer->open_capture_road = [display](CaptureTarget target) { return open_x11_capture_road(target, display); };
    VideoPipelineEnvironment environment;
    environment.pacer = pacer;
    return environment;
}

class X11Pipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        if (qm::testing::debian_system("command -v ffprobe > /dev/null 2>&1") != 0) {
            GTEST_FAIL() << "ffprobe is missing (scripts/install-deps installs ffmpeg)";
        }
        file_ = std::filesystem::temp_directory_path() / ("qm-pipeline-" + std::to_string(getpid()) + ".h264");
    }
    void TearDown() override { std::filesystem::remove(file_); }
    std::filesystem::path file_;
};

TEST_F(X11Pipeline, AnAnimatedWindowAtSixtyFramesASecondBecomesH264ThatFfprobeReads) {
    QM_START_X_SERVER(x);
    Animation animation(x->display(), 640, 360);
    ASSERT_TRUE(animation.ok());
    animation.start();

    VideoPipelineSlot slot;
    auto started = start_video_pipeline(slot,
                                        {CaptureTargetKind::Window, animation.window(),
                                         std::chrono::steady_clock::now(), 60, 0, VideoCodec::H264},
                                        x11_environment(x->display()));
    ASSERT_THAT(started, HoldsValue());

    std::atomic<int> frames{0}, keys{0};
    std::jthread consumer([&, out = std::ofstream(file_, std::ios::binary)](std::stop_token) mutable {
        while (auto frame = started->frames.recv()) {
            const auto bytes = frame->payload.bytes();
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            ++frames;
            keys += frame->key_frame;
        }
    });
    // Telemetry is written four times a second: count how often the encoded-frame figure moves.
    std::set<std::uint64_t> snapshots;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
    while (std::chrono::steady_clock::now() < until) {
        snapshots.insert(started->control->telemetry.frames_encoded.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto stop_at = std::chrono::steady_clock::now();
    EXPECT_THAT(stop_video_pipeline(slot), HoldsValue());
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(1));
    consumer.join();

    // The pacer never serves more than the stream's rate, so the upper bounds are tight. A slot the pacer
    // reaches late on a loaded machine is not made up later (two busy cores under ASan lost 14 of 600; a
    // whole sanitized run on eight cores lost 48 of 180), and a starved sampling loop sees fewer telemetry
    // figures, so the lower bounds only show that the stream and its telemetry kept running.
    const int expected = 60 * kRunSeconds;
    EXPECT_LE(frames.load(), expected * 1.02 + 1);
    EXPECT_GE(frames.load(), expected / 2);
    EXPECT_GE(keys.load(), 1);
    EXPECT_LE(static_cast<double>(snapshots.size()), 4.0 * kRunSeconds + 2.0);
    EXPECT_GE(static_cast<double>(snapshots.size()), 2.0 * kRunSeconds);
    // A new picture needs the animation's own thread to have drawn one, and a loaded machine starves that
    // thread too (47 new of 180 sent beside every suite under ASan at load 27): the bound shows only that
    // new pictures kept coming through.
    EXPECT_GT(slot.stats->new_frames_sent.load(), static_cast<std::uint64_t>(expected / 8));

    std::vector<PipelineEvent> events;
    while (auto e = started->events.try_recv()) events.push_back(*e);
    EXPECT_THAT(events, ::testing::ElementsAre(PipelineEvent(ev::Ended{PipelineEnd::stopped()})));

    const auto stream = run_command(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=codec_name,profile,width,height,has_b_frames "
        "-of default=nw=1 '" +
        file_.string() + "'");
    EXPECT_THAT(stream, ::testing::HasSubstr("codec_name=h264"));
    EXPECT_THAT(stream, ::testing::HasSubstr("profile=High"));
    EXPECT_THAT(stream, ::testing::HasSubstr("width=640"));
    EXPECT_THAT(stream, ::testing::HasSubstr("height=360"));
    EXPECT_THAT(stream, ::testing::HasSubstr("has_b_frames=0"));
    const auto counted = run_command(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
        file_.string() + "'");
    EXPECT_EQ(std::atoi(counted.c_str()), frames.load());
}

TEST_F(X11Pipeline, AClosedWindowGivesSourceGoneThenTheOneFinalEvent) {
    QM_START_X_SERVER(x);
    Animation animation(x->display(), 320, 240);
    ASSERT_TRUE(animation.ok());
    animation.start();
    VideoPipelineSlot slot;
    auto started = start_video_pipeline(
        slot, {CaptureTargetKind::Window, animation.window(), std::chrono::steady_clock::now(), 30, 0, VideoCodec::H264},
        x11_environment(x->display()));
    ASSERT_THAT(started, HoldsValue());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    animation.destroy();

    std::vector<PipelineEvent> events;
    while (auto e = started->events.recv_for(std::chrono::seconds(2))) {
        events.push_back(*e);
        if (std::holds_alternative<ev::Ended>(events.back())) break;
    }
    EXPECT_THAT(events, ::testing::ElementsAre(PipelineEvent(ev::SourceGone{}),
                                               PipelineEvent(ev::Ended{PipelineEnd::source_gone()})));
    EXPECT_THAT(stop_video_pipeline(slot), HoldsValue());
    EXPECT_FALSE(started->events.try_recv());  // the stop sends no second Ended
}

TEST_F(X11Pipeline, AResizedWindowIsEncodedAtItsNewSizeFromAKeyFrame) {
    QM_START_X_SERVER(x);
    Animation animation(x->display(), 640, 360);
    ASSERT_TRUE(animation.ok());
    animation.start();
    VideoPipelineSlot slot;
    auto started = start_video_pipeline(
        slot, {CaptureTargetKind::Window, animation.window(), std::chrono::steady_clock::now(), 30, 0, VideoCodec::H264},
        x11_environment(x->display()));
    ASSERT_THAT(started, HoldsValue());
    struct Seen {
        std::uint16_t width, height;
        bool key;
    };
    std::vector<Seen> seen;
    std::jthread consumer([&](std::stop_token) {
        while (auto frame = started->frames.recv()) seen.push_back({frame->width, frame->height, frame->key_frame});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    animation.resize(320, 180);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // 200 ms to settle, then the new encoder
    EXPECT_THAT(stop_video_pipeline(slot), HoldsValue());
    consumer.join();

    std::vector<PipelineEvent> events;
    while (auto e = started->events.try_recv()) events.push_back(*e);
    EXPECT_THAT(events, ::testing::Contains(PipelineEvent(ev::EncoderResized{320, 180})));
    const auto first_small = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.width == 320; });
    ASSERT_NE(first_small, seen.end());
    EXPECT_EQ(first_small->height, 180);
    EXPECT_TRUE(first_small->key);
    EXPECT_TRUE(std::all_of(first_small, seen.end(), [](const Seen& s) { return s.width == 320 && s.height == 180; }));
    EXPECT_EQ(seen.front().width, 640);
}

}  // namespace
}  // namespace qm::media
