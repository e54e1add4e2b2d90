// The stage's window and presenter together under Xvfb, fed a libx264 clip cut into access units as the
// viewer feeds them: the window's pixels after the last frame, read back with GetImage, against ffmpeg's
// decode of that frame (BT.709, limited range); and the presenter's end closing the window.
#include "media/linux/stage_presenter.hpp"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "media/audio/support/tools.hpp"
#include "media/linux/xcb_stage_window.hpp"
#include "media/playback/support/h264_clips.hpp"
#include "media/support/x_server.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;

class StagePresenterTest : public ::testing::Test {
  protected:
    void start(const std::string& display) {
        auto events = rt::thread_channel<StageEvent>(kStageEventCapacity);
        auto [tx, rx] = rt::thread_channel<StageCommand>(rt::kUnbounded);
        auto wake = std::make_shared<WakeRecord>();
        wake->wake = std::make_shared<ThreadEvent>(false);
        stage = std::make_shared<StageShared>(std::move(events), std::move(tx), wake);
        engine_events.emplace(stage->subscribe());
        auto [window_tx, window_rx] = rt::thread_channel<std::expected<std::uint64_t, MediaError>>(1);
        window_thread = std::thread([ctx = WindowThreadContext{stage, std::move(window_tx)},
                                     display]() mutable { stage_window_main(std::move(ctx), display); });
        auto window = window_rx.recv_for(5s);
        ASSERT_TRUE(window && *window);
        window_id = static_cast<std::uint32_t>(**window);
        auto [report_tx, report_rx] = rt::thread_channel<std::expected<void, MediaError>>(1);
        presenter_thread =
            std::thread([ctx = PresenterContext{std::move(rx), stage, window_id,
                                                std::chrono::steady_clock::now(), std::move(report_tx)},
                         display]() mutable { stage_presenter_main(std::move(ctx), display); });
        auto report = report_rx.recv_for(5s);
        ASSERT_TRUE(report && *report);
    }
    void TearDown() override {
        if (stage) stage->close_stage(std::nullopt);
        if (presenter_thread.joinable()) presenter_thread.join();
        if (window_thread.joinable()) window_thread.join();
    }
    bool wait_for_event(const StageEvent& wanted, rt::Duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = engine_events->recv_for(deadline - std::chrono::steady_clock::now());
            if (!event) return false;
            if (*event == wanted) return true;
        }
        return false;
    }

    std::shared_ptr<StageShared> stage;
    std::optional<rt::ThreadReceiver<StageEvent>> engine_events;
    std::thread window_thread, presenter_thread;
    std::uint32_t window_id{0};
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(StagePresenterTest, TheNewestDecodedFrameOfAClipIsWhatTheWindowShows) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    const auto clip_path = folder.path() / "clip.h264";
    std::string error;
    const auto stream = testing::make_h264_clip(
        clip_path, "1280x720", 10, "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 5 -qp 10", &error);
    ASSERT_FALSE(stream.empty()) << error;
    const auto units = testing::split_access_units(stream);
    ASSERT_EQ(units.size(), 10u);
    const auto reference_path = folder.path() / "last.bgra";
    auto decoded =
        testing::run_command("ffmpeg -v error -i '" + clip_path.string() +
                             "' -vf 'select=gte(n\\,8),scale=in_color_matrix=bt709:in_range=tv:out_range=pc' "
                             "-pix_fmt bgra -f rawvideo -y '" +
                             reference_path.string() + "' 2>&1");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    const auto reference = read_file(reference_path);
    ASSERT_EQ(reference.size(), 1280u * 720 * 4 * 2);

    start(x->display());
    auto tile = stage->add_tile(TileSpec{"Alice", 7, 1280, 720, 30, VideoCodec::H264, 100, 31});
    ASSERT_TRUE(tile);
    // Paced as a stream would come, slower than any decoder here, so the queue of 8 never refuses one
    // (a refused unit would make the decoder wait for the next key frame).
    for (std::uint32_t seq = 0; seq < units.size(); ++seq) {
        WritableBytes bytes(units[seq].size());
        bytes.append(units[seq]);
        const std::uint64_t at = seq * 33'333ULL;
        ASSERT_TRUE(stage->submit_access_unit(*tile, AccessUnit{seq, std::move(bytes).freeze(), at, at, at}))
            << seq;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    // The decoder may hand a picture over only when the unit after it comes (the last one at the end of the
    // tile's input), so after the tenth unit the window shows the ninth or the tenth picture.
    double best = 0;
    xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
    for (int attempt = 0; attempt < 50 && best < 40.0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        auto* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_id, 0, 0, 1280, 720, ~0U), nullptr);
        if (!image) continue;
        const std::uint8_t* data = xcb_get_image_data(image);
        const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image));
        for (std::size_t frame = 0; frame < 2; ++frame) {
            const std::uint8_t* ref = reference.data() + frame * 1280u * 720 * 4;
            double sum = 0;
            std::size_t n = 0;
            for (std::size_t i = 0; i < length && i < 1280u * 720 * 4; ++i) {
                if (i % 4 == 3) continue;
                const double d = double(data[i]) - double(ref[i]);
                sum += d * d;
                ++n;
            }
            const double mse = sum / double(std::max<std::size_t>(n, 1));
            best = std::max(best, mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse));
        }
        std::free(image);
    }
    xcb_disconnect(c);
    EXPECT_GE(best, 40.0) << "PSNR of the window against ffmpeg's decode of the ninth or tenth frame";
    auto numbers = stage->tile_numbers(*tile);
    ASSERT_TRUE(numbers);
    EXPECT_GE(numbers->presented, 1u);
}

TEST_F(StagePresenterTest, ClosingTheStageEndsThePresenterAndThenTheWindow) {
    QM_START_X_SERVER(x);
    start(x->display());
    stage->close_stage(std::nullopt);
    presenter_thread.join();
    window_thread.join();
    EXPECT_TRUE(stage->presenter_finished.load());
    EXPECT_EQ(stage->window.load(), 0u);
}

TEST(StagePresenterStartTest, NoDisplayIsAStartErrorAndTheFlagIsSet) {
    auto events = rt::thread_channel<StageEvent>(kStageEventCapacity);
    auto [tx, rx] = rt::thread_channel<StageCommand>(rt::kUnbounded);
    auto stage =
        std::make_shared<StageShared>(std::move(events), std::move(tx), std::make_shared<WakeRecord>());
    auto [report_tx, report_rx] = rt::thread_channel<std::expected<void, MediaError>>(1);
    stage_presenter_main(
        PresenterContext{std::move(rx), stage, 1, std::chrono::steady_clock::now(), std::move(report_tx)},
        ":9874");
    auto report = report_rx.try_recv();
    ASSERT_TRUE(report);
    EXPECT_FALSE(*report);
    EXPECT_TRUE(stage->presenter_finished.load());
}

}  // namespace
}  // namespace qm::media
