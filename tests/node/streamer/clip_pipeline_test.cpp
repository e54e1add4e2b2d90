// The clip pipeline double through the streamer's media record: real frames of an x264 clip, in order,
// through the real forwarder threads, answering the encoder control block.
#include "node/streamer/support/clip_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/harness.hpp"
#include "support/debian_tools.hpp"
#include "support/facility.hpp"
#include "transport/drivers/access_units.hpp"

namespace qm::node::streamer::testing {
namespace {

using namespace std::chrono_literals;
using p2p::testing::run;

// One second of 320x180 at 60 frames per second with a single key frame at its start, from Debian's ffmpeg.
std::vector<std::uint8_t> one_second_clip() {
    const auto file =
        std::filesystem::temp_directory_path() / ("qm-clip-pipeline-" + std::to_string(::getpid()) + ".h264");
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x180:rate=60 -t 1 -c:v "
        "libx264 "
        "-preset ultrafast -g 600 -bf 0 -x264-params repeat-headers=1 -f h264 -y '" +
        file.string() + "'";
    if (qm::testing::debian_system(command) != 0) return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(file);
    return bytes;
}

// Into `out`, so that no optional frame crosses the test's runner (g++ 12 warns falsely about its copy).
asio::awaitable<bool> take_clip_frame(rt::Receiver<media::EncodedVideoFrame>& frames,
                                      media::EncodedVideoFrame& out) {
    auto frame = co_await frames.recv();
    if (!frame) co_return false;
    out = std::move(*frame);
    co_return true;
}

template <class Pred>
bool clip_comes_true(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ClipPipelineTest, ReplaysTheClipInOrderAndAnswersKeyFrameAndBitrateRequests) {
    QM_REQUIRE_FACILITY("ffmpeg", qm::testing::debian_system("command -v ffmpeg >/dev/null 2>&1") == 0,
                        qm::testing::package("ffmpeg"));
    auto clip = one_second_clip();
    ASSERT_FALSE(clip.empty());
    const auto units = transport::split_access_units(clip).units;
    ASSERT_EQ(units.size(), 60u);
    ASSERT_TRUE(units[0].key_frame);
    ASSERT_FALSE(units[1].key_frame);

    auto pipeline = std::make_shared<ClipPipeline>(clip);
    asio::io_context io;
    rt::BlockingPool pool{"media-call", 2};
    auto holder = std::make_shared<MediaHolder>(ClipPipeline::stop_operation());
    VideoPipelineSlot slot = MediaPair{holder, std::make_shared<MediaHost>(std::thread::id{})};
    MediaForwarding media;
    const auto starts = clip_media_starts(pipeline);
    const VideoPipelineRequest request{};
    ASSERT_EQ(run(io, video_forward_thread(request, slot, media, pool, starts)), std::nullopt);
    ASSERT_TRUE(media.video_frames && media.encoder);

    const auto next_frame = [&] {
        media::EncodedVideoFrame frame;
        EXPECT_TRUE(run(io, take_clip_frame(*media.video_frames, frame)));
        return frame;
    };
    const auto unit_bytes = [&](std::size_t i) {
        return std::vector<std::uint8_t>(clip.begin() + units[i].offset,
                                         clip.begin() + units[i].offset + units[i].size);
    };
    // The first frames come in clip order (the queues may have dropped none yet: the reader keeps up).
    auto first = next_frame();
    EXPECT_TRUE(first.key_frame);
    EXPECT_EQ(std::vector<std::uint8_t>(first.payload.bytes().begin(), first.payload.bytes().end()),
              unit_bytes(0));
    for (std::uint32_t i = 1; i < 4; ++i) {
        auto frame = next_frame();
        EXPECT_FALSE(frame.key_frame);
        const auto at = frame.seq % units.size();
        EXPECT_EQ(std::vector<std::uint8_t>(frame.payload.bytes().begin(), frame.payload.bytes().end()),
                  unit_bytes(at));
    }

    // A key-frame request gives a key frame long before the clip's own next one (60 frames on).
    const std::uint32_t asked_at = pipeline->frames_sent.load();
    media.encoder->request_key_frame();
    media.encoder->request_bitrate(2'000'000);
    bool keyed = false;
    for (int i = 0; i < 12 && !keyed; ++i) keyed = next_frame().key_frame;
    EXPECT_TRUE(keyed);
    EXPECT_LT(pipeline->frames_sent.load() - asked_at, 20u);
    EXPECT_TRUE(clip_comes_true([&] { return pipeline->last_bitrate.load() == 2'000'000u; }));

    // The stop goes through the holder: the replay ends and the record lets its queues go.
    run(io, stop_video_forwarding(slot, media, pool));
    EXPECT_FALSE(holder->holds_object());
    EXPECT_FALSE(media.video_frames.has_value());
    EXPECT_EQ(pipeline->starts.load(), 1);
}

}  // namespace
}  // namespace qm::node::streamer::testing
