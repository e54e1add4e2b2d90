// The whole video pipeline started as a media call on a real X server: a window of fresh noise each frame,
// captured, paced and encoded by libx264 or libx265, the access units read back by ffprobe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "media/capture_support/animation.hpp"
#include "media/codec_settings.hpp"
#include "media/pipeline/encoder_launch.hpp"
#include "media/pipeline/pacer_thread.hpp"
#include "media/support/x_server.hpp"
#include "node/media_calls.hpp"
#include "node/media_environment.hpp"
#include "node/video_calls.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

// libx265 3.5 keeps some of its frame filter's buffers past x265_encoder_close (allocated in
// FrameFilter::init), and fontconfig a few blocks of its configuration once the player's overlay has
// initialised it: not ours to free, so the leak checker is told to pass those libraries' allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libfontconfig.so\n"; }

namespace qm::node {
namespace {

using qm::testing::HoldsValue;
using media::testing::Animation;
using namespace std::chrono_literals;

constexpr std::uint16_t kWidth = 320, kHeight = 240, kFps = 60;

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// A pipeline started by start_video_pipeline_call on a noise window, its access units written to a file.
class X11VideoCall : public ::testing::Test {
  protected:
    void SetUp() override {
        if (qm::testing::debian_system("command -v ffprobe > /dev/null 2>&1") != 0) {
            GTEST_FAIL() << "ffprobe is missing (scripts/install-deps installs ffmpeg)";
        }
        file_ = std::filesystem::temp_directory_path() / ("qm-video-call-" + std::to_string(getpid()) + ".es");
    }
    void TearDown() override {
        consumer_ = {};
        std::filesystem::remove(file_);
    }

    std::optional<media::VideoPipelineOutputs> start(const std::string& display, std::uint32_t window,
                                                     media::VideoCodec codec) {
        // The engine's media environment names the test's server, never $DISPLAY.
        const auto environment = video_pipeline_environment(MediaEnvironment{display, {}});
        auto started = start_video_pipeline_call(
            host_, holder_, {media::SourceId::window(window), std::chrono::steady_clock::now(), kFps, 0, codec},
            environment);
        EXPECT_THAT(started, HoldsValue());
        if (!started) return std::nullopt;
        consumer_ = std::jthread([this, frames = std::move(started->frames),
                                  out = std::ofstream(file_, std::ios::binary)](std::stop_token) mutable {
            while (auto frame = frames.recv()) {
                const auto bytes = frame->payload.bytes();
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                out.flush();
                std::lock_guard lock(mutex_);
                levels_.push_back(frame->level);
            }
        });
        return std::move(*started);
    }
    std::size_t frames_received() {
        std::lock_guard lock(mutex_);
        return levels_.size();
    }
    // Stops the pipeline by the stop call and waits for the last frame to be written.
    void stop() {
        EXPECT_EQ(stop_video_pipeline_call({}, holder_), holder_);
        consumer_.join();
    }
    std::string stream_entries() {
        return run_command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,level,width,height "
                           "-of default=nw=1 '" + file_.string() + "'");
    }
    std::vector<int> packet_sizes() {
        std::istringstream lines(run_command("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                             file_.string() + "'"));
        std::vector<int> sizes;
        for (std::string line; std::getline(lines, line);) sizes.push_back(std::atoi(line.c_str()));
        return sizes;
    }

    MediaHostHandle host_ = std::make_shared<MediaHost>(std::thread::id());
    std::shared_ptr<MediaHolder> holder_ = make_video_pipeline_holder();
    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<std::uint8_t> levels_;
    std::jthread consumer_;
};

double mean_of(const std::vector<int>& sizes, std::size_t from, std::size_t to) {
    return std::accumulate(sizes.begin() + static_cast<std::ptrdiff_t>(from), sizes.begin() + static_cast<std::ptrdiff_t>(to),
                           0.0) /
           static_cast<double>(to - from);
}

TEST_F(X11VideoCall, ABitrateChangeShowsInFfprobesPacketSizesWithinASecond) {
    QM_START_X_SERVER(x, {.width = 640, .height = 480});
    Animation animation(x->display(), kWidth, kHeight, Animation::Picture::Noise);
    ASSERT_TRUE(animation.ok());
    animation.start();
    auto started = start(x->display(), animation.window(), media::VideoCodec::H264);
    ASSERT_TRUE(started);

    // A second of frames at the start bitrate (the first key frame left out), then the least bitrate.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (frames_received() < 90 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    const std::size_t changed_at = frames_received();
    ASSERT_GE(changed_at, 90u);
    started->control->request_bitrate(media::kMinStreamBitrate);
    while (frames_received() < changed_at + kFps && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    stop();

    const auto sizes = packet_sizes();
    ASSERT_GE(sizes.size(), changed_at + kFps);
    EXPECT_EQ(sizes.size(), frames_received());
    // The second before the change, and the frames of the second after it once the few already queued
    // when it was asked for are out.
    const double before = mean_of(sizes, changed_at - kFps, changed_at);
    const double after = mean_of(sizes, changed_at + 6, changed_at + kFps);
    const auto settings = media::check_encoder_settings(media::VideoCodec::H264, kWidth, kHeight, kFps,
                                                        media::start_bitrate_for(0, media::VideoCodec::H264));
    ASSERT_THAT(settings, HoldsValue());
    EXPECT_NEAR(before * 8 * kFps, settings->bitrate, settings->bitrate * 0.35);
    EXPECT_NEAR(after * 8 * kFps, media::kMinStreamBitrate, media::kMinStreamBitrate * 0.5);
    EXPECT_EQ(video_pipeline_stats(holder_)->bitrate_changes.load(), 1u);
    const auto stream = stream_entries();
    EXPECT_THAT(stream, ::testing::HasSubstr("profile=High\n"));
    EXPECT_THAT(stream, ::testing::HasSubstr("level=" + std::to_string(settings->level) + "\n"));
}

TEST_F(X11VideoCall, HevcIsReadAsMainAtTheLevelTheSettingsChose) {
    QM_START_X_SERVER(x, {.width = 640, .height = 480});
    Animation animation(x->display(), kWidth, kHeight, Animation::Picture::Noise);
    ASSERT_TRUE(animation.ok());
    animation.start();
    auto started = start(x->display(), animation.window(), media::VideoCodec::Hevc);
    ASSERT_TRUE(started);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (frames_received() < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    stop();

    const auto settings = media::check_encoder_settings(media::VideoCodec::Hevc, kWidth, kHeight, kFps,
                                                        media::start_bitrate_for(0, media::VideoCodec::Hevc));
    ASSERT_THAT(settings, HoldsValue());
    const auto stream = stream_entries();
    EXPECT_THAT(stream, ::testing::HasSubstr("codec_name=hevc"));
    EXPECT_THAT(stream, ::testing::HasSubstr("profile=Main\n"));
    EXPECT_THAT(stream, ::testing::HasSubstr("level=" + std::to_string(settings->level) + "\n"));
    EXPECT_THAT(stream, ::testing::HasSubstr("width=320"));
    EXPECT_THAT(stream, ::testing::HasSubstr("height=240"));
    EXPECT_GE(packet_sizes().size(), 30u);
    std::lock_guard lock(mutex_);
    EXPECT_THAT(levels_, ::testing::Each(settings->level));
}

}  // namespace
}  // namespace qm::node
