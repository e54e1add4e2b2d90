// The stage's window and presenter together under Xvfb, fed a libx264 clip cut into access units as the
// viewer feeds them: the window's pixels after the last frame, read back with GetImage and with xwd, against
// ffmpeg's decode of that frame (BT.709, limited range), with the caption and statistics panels drawn over
// it; smooth and immediate scheduling; device losses injected into the present; and the presenter's end
// closing the window.
#include "media/linux/stage_presenter.hpp"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "media/audio/support/tools.hpp"
#include "media/linux/xcb_stage_window.hpp"
#include "media/playback/support/h264_clips.hpp"
#include "media/support/x_server.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDeviceRemoved = 0x887A0005;

// The scheduling class of every thread of this process with the name `name`.
std::vector<int> policies_of_threads(const std::string& name) {
    std::vector<int> policies;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        policies.push_back(::sched_getscheduler(std::stoi(task.path().filename().string())));
    }
    return policies;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A BGRA picture of the window.
struct Shot {
    std::uint32_t width{0}, height{0};
    std::vector<std::uint8_t> bgra;
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return &bgra[(std::size_t{y} * width + x) * 4];
    }
};

std::uint32_t big_endian(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// xwd's dump of the window (ZPixmap, 32 bits a pixel, least significant byte first: B, G, R, pad).
std::optional<Shot> xwd_shot(const testing::XServer& x, std::uint32_t window,
                             const std::filesystem::path& file) {
    auto out =
        testing::run_x_client(x, {"xwd", "-silent", "-id", std::to_string(window), "-out", file.string()});
    if (!out) return std::nullopt;
    const auto bytes = read_file(file);
    if (bytes.size() < 100) return std::nullopt;
    const std::uint32_t header = big_endian(&bytes[0]);
    const std::uint32_t width = big_endian(&bytes[16]), height = big_endian(&bytes[20]);
    const std::uint32_t byte_order = big_endian(&bytes[28]), bits = big_endian(&bytes[44]);
    const std::uint32_t line = big_endian(&bytes[48]), colours = big_endian(&bytes[76]);
    const std::size_t data = header + std::size_t{colours} * 12;
    if (bits != 32 || byte_order != 0 || bytes.size() < data + std::size_t{line} * height)
        return std::nullopt;
    Shot shot{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        std::copy_n(&bytes[data + std::size_t{y} * line], std::size_t{width} * 4,
                    &shot.bgra[std::size_t{y} * width * 4]);
    }
    return shot;
}

std::optional<Shot> get_image(const std::string& display, std::uint32_t window, std::uint32_t w,
                              std::uint32_t h) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto* image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0U),
                            nullptr);
    std::optional<Shot> shot;
    if (image && static_cast<std::size_t>(xcb_get_image_data_length(image)) >= std::size_t{w} * h * 4) {
        const std::uint8_t* data = xcb_get_image_data(image);
        shot = Shot{w, h, std::vector<std::uint8_t>(data, data + std::size_t{w} * h * 4)};
    }
    std::free(image);
    xcb_disconnect(c);
    return shot;
}

// PSNR over the colour channels, leaving out pixels for which `skip` holds.
template <class Skip>
double psnr(const Shot& shot, const std::uint8_t* reference, Skip skip) {
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < shot.height; ++y) {
        for (std::uint32_t x = 0; x < shot.width; ++x) {
            if (skip(x, y)) continue;
            const std::uint8_t* a = shot.at(x, y);
            const std::uint8_t* b = reference + (std::size_t{y} * shot.width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const double d = double(a[c]) - double(b[c]);
                sum += d * d;
            }
            n += 3;
        }
    }
    const double mse = sum / double(std::max<std::size_t>(n, 1));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A 1280 × 720 clip of ten frames and ffmpeg's BGRA decode of its ninth and tenth.
struct Clip {
    std::vector<testing::Bytes> units;
    std::vector<std::uint8_t> last_two;
    const std::uint8_t* frame(std::size_t i) const { return last_two.data() + i * 1280u * 720 * 4; }
};

std::optional<Clip> make_clip(const std::filesystem::path& folder, std::string* error) {
    const auto clip_path = folder / "clip.h264";
    const auto stream = testing::make_h264_clip(
        clip_path, "1280x720", 10, "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 5 -qp 10", error);
    if (stream.empty()) return std::nullopt;
    const auto reference_path = folder / "last.bgra";
    auto decoded =
        testing::run_command("ffmpeg -v error -i '" + clip_path.string() +
                             "' -vf 'select=gte(n\\,8),scale=in_color_matrix=bt709:in_range=tv:out_range=pc' "
                             "-pix_fmt bgra -f rawvideo -y '" +
                             reference_path.string() + "' 2>&1");
    if (decoded.status != 0) {
        *error = decoded.output;
        return std::nullopt;
    }
    Clip clip{testing::split_access_units(stream), read_file(reference_path)};
    if (clip.units.size() != 10 || clip.last_two.size() != 1280u * 720 * 4 * 2) return std::nullopt;
    return clip;
}

class StagePresenterTest : public ::testing::Test {
  protected:
    // The fixture keeps the server until TearDown has joined the threads: a server gone under a running
    // presenter would be a different test (the window's own).
    void start(std::unique_ptr<testing::XServer> x) {
        server = std::move(x);
        const std::string display = server->display();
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
        epoch = std::chrono::steady_clock::now();
        PresenterContext context{std::move(rx), stage, window_id, epoch, std::move(report_tx)};
        context.device_made = [this](const std::shared_ptr<PlaybackDevice>& device) {
            std::lock_guard lock(devices_mutex);
            devices.push_back(device);
            if (failing_devices > 0) {
                --failing_devices;
                device->inject_fault("Present", kDeviceRemoved);
            }
        };
        presenter_thread = std::thread(
            [ctx = std::move(context), display]() mutable { stage_presenter_main(std::move(ctx), display); });
        auto report = report_rx.recv_for(5s);
        ASSERT_TRUE(report && *report);
    }
    void TearDown() override {
        if (stage) stage->close_stage(std::nullopt);
        if (presenter_thread.joinable()) presenter_thread.join();
        if (window_thread.joinable()) window_thread.join();
    }
    bool wait_for_event(const StageEvent& wanted, rt::Duration limit, int* resets = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = engine_events->recv_for(deadline - std::chrono::steady_clock::now());
            if (!event) return false;
            if (resets && std::holds_alternative<DeviceResetEvent>(*event)) ++*resets;
            if (*event == wanted) return true;
        }
        return false;
    }
    // The clip's units paced as a stream would come, slower than a decoder here keeps up with. A decoder
    // that a loaded machine holds back (under ThreadSanitizer the tenth unit found the queue of 8 full) gets
    // the unit again until the queue takes it: a refused unit would make the decoder wait for the next key
    // frame.
    void feed(TileId tile, const Clip& clip) { feed(std::vector<TileId>{tile}, clip); }
    // The same units to each of `tiles` in turn, unit by unit.
    void feed(const std::vector<TileId>& tiles, const Clip& clip) {
        for (std::uint32_t seq = 0; seq < clip.units.size(); ++seq) {
            for (const TileId tile : tiles) {
                const std::uint64_t at = seq * 33'333ULL;
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                bool taken = false;
                while (!taken && std::chrono::steady_clock::now() < give_up) {
                    WritableBytes bytes(clip.units[seq].size());
                    bytes.append(clip.units[seq]);
                    const std::uint64_t now =
                        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       std::chrono::steady_clock::now() - epoch)
                                                       .count());
                    taken = stage->submit_access_unit(tile, AccessUnit{seq, std::move(bytes).freeze(), at, at, now})
                                .has_value();
                    if (!taken) std::this_thread::sleep_for(20ms);
                }
                ASSERT_TRUE(taken) << seq;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    // The best PSNR of the window against the ninth or tenth frame within a few seconds. The decoder may
    // hand a picture over only when the unit after it comes (the last one at the end of the tile's input),
    // so after the tenth unit the window shows the ninth or the tenth picture. The caption's corner is left
    // out.
    double best_psnr(const std::string& display, const Clip& clip) {
        double best = 0;
        for (int attempt = 0; attempt < 50 && best < 40.0; ++attempt) {
            std::this_thread::sleep_for(100ms);
            auto shot = get_image(display, window_id, 1280, 720);
            if (!shot) continue;
            for (std::size_t frame = 0; frame < 2; ++frame) {
                best = std::max(best, psnr(*shot, clip.frame(frame),
                                           [](auto px, auto py) { return px < 480 && py < 48; }));
            }
        }
        return best;
    }

    std::unique_ptr<testing::XServer> server;
    std::shared_ptr<StageShared> stage;
    std::optional<rt::ThreadReceiver<StageEvent>> engine_events;
    std::thread window_thread, presenter_thread;
    std::uint32_t window_id{0};
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    std::mutex devices_mutex;
    std::vector<std::shared_ptr<PlaybackDevice>> devices;
    int failing_devices{0};
};

TileSpec alice() {
    return TileSpec{"Alice", 7, 1280, 720, 30, VideoCodec::H264, 100, 31};
}

TEST_F(StagePresenterTest, TheNewestDecodedFrameOfAClipIsWhatTheWindowShows) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    feed(*tile, *clip);
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    EXPECT_GE(best_psnr(server->display(), *clip), 40.0)
        << "PSNR of the window against ffmpeg's decode of the ninth or tenth frame";
    // Decoding and composing keep the normal scheduling class: in a real-time one they could starve the
    // engine, the page and the encoder on the same processors.
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(presenter_thread.native_handle(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER) << "the presenter";
    const auto decoders = policies_of_threads("media-decode");
    EXPECT_FALSE(decoders.empty());
    for (int decoder : decoders) EXPECT_EQ(decoder, SCHED_OTHER) << "a decoder";
    auto numbers = stage->tile_numbers(*tile);
    ASSERT_TRUE(numbers);
    EXPECT_GE(numbers->presented, 1u);
    EXPECT_LE(numbers->buffer_us, 4u * 33'333) << "immediate mode: the smoothed delay above the base";
}

TEST_F(StagePresenterTest, CaptionAndStatisticsAreDrawnOverTheVideoOnlyInTheirPanels) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    stage->send_command(SetStatsVisibleCommand{true});
    TileStats stats;
    stats.codec = 1;
    stats.width = 1280;
    stats.height = 720;
    stats.fps = 30;
    ASSERT_TRUE(stage->update_tile_stats(*tile, stats));
    feed(*tile, *clip);
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    // xwd, Debian's own screenshot tool, reads the window; the panels sit in the top-left corner (8 DIPs in,
    // a caption line and five lines of numbers), everything else is the video.
    const auto outside_panels = [](std::uint32_t px, std::uint32_t py) { return px < 480 && py < 160; };
    double best = 0;
    std::optional<Shot> shot;
    for (int attempt = 0; attempt < 50 && best < 40.0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        shot = xwd_shot(*server, window_id, folder.path() / "stage.xwd");
        if (!shot || shot->width != 1280 || shot->height != 720) continue;
        for (std::size_t frame = 0; frame < 2; ++frame)
            best = std::max(best, psnr(*shot, clip->frame(frame), outside_panels));
    }
    ASSERT_TRUE(shot);
    EXPECT_GE(best, 40.0) << "the video outside the panels";
    // Inside the caption panel, left of its text: RGB 38, 42, 51 at 88 % over the video (within what 12 % of
    // any video can add).
    const std::uint8_t* panel = shot->at(11, 20);
    EXPECT_NEAR(panel[2], 38 * 0.88 + 0.12 * 127, 16);
    EXPECT_NEAR(panel[1], 42 * 0.88 + 0.12 * 127, 16);
    EXPECT_NEAR(panel[0], 51 * 0.88 + 0.12 * 127, 16);
    // The statistics panel below the caption shows text in the secondary brush somewhere in its lines.
    int light = 0;
    for (std::uint32_t y = 40; y < 140; ++y) {
        for (std::uint32_t px = 16; px < 300; ++px) {
            const std::uint8_t* p = shot->at(px, y);
            if (p[2] > 120 && p[2] < 170 && std::abs(int(p[2]) - int(p[0]) + 22) < 20) ++light;
        }
    }
    EXPECT_GT(light, 50) << "statistics text";
}

TEST_F(StagePresenterTest, SmoothModeHoldsEachPictureInAJitterBufferOfWholeFramePeriods) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    start(std::move(x));
    stage->set_smooth(true);
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    feed(*tile, *clip);
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    EXPECT_GE(best_psnr(server->display(), *clip), 40.0);
    auto numbers = stage->tile_numbers(*tile);
    ASSERT_TRUE(numbers);
    EXPECT_GE(numbers->presented, 1u);
    EXPECT_EQ(numbers->buffer_us % 33'333, 0u) << numbers->buffer_us;
    EXPECT_GE(numbers->buffer_us, 33'333u) << "one to four frame periods";
    EXPECT_LE(numbers->buffer_us, 4u * 33'333);
}

// ffmpeg's bilinear scale of the clip's ninth and tenth frames to w × h (BGRA, BT.709 limited range in).
std::vector<std::uint8_t> scaled_last_two(const std::filesystem::path& folder, std::uint32_t w, std::uint32_t h,
                                          std::string* error) {
    const auto out = folder / "scaled.bgra";
    auto scaled = testing::run_command(
        "ffmpeg -v error -i '" + (folder / "clip.h264").string() + "' -vf 'select=gte(n\\,8),scale=" +
        std::to_string(w) + ":" + std::to_string(h) +
        ":flags=bilinear:in_color_matrix=bt709:in_range=tv:out_range=pc' -pix_fmt bgra -f rawvideo -y '" +
        out.string() + "' 2>&1");
    if (scaled.status != 0) *error = scaled.output;
    return read_file(out);
}

// The window manager resizes the window to 1000 × 1000: the swap chain follows the new client size and the
// picture is drawn again at once, fitted 1000 × 563 between 218 black rows above and 219 below.
TEST_F(StagePresenterTest, AWindowResizedByTheWindowManagerShowsThePictureFittedToItsNewSize) {
    QM_START_X_SERVER(x, {.window_manager = true});
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    const auto reference = scaled_last_two(folder.path(), 1000, 563, &error);
    ASSERT_EQ(reference.size(), 1000u * 563 * 4 * 2) << error;
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    feed(*tile, *clip);
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    auto resized = testing::run_x_client(
        *server, {"xdotool", "windowsize", "--sync", std::to_string(window_id), "1000", "1000"});
    ASSERT_TRUE(resized) << resized.error();
    // The caption's corner (top left of the tile, over the black band and the picture's top) is left out.
    const auto caption = [](std::uint32_t px, std::uint32_t py) { return px < 480 && py < 218 + 48; };
    double best = 0;
    bool bands_black = false;
    for (int attempt = 0; attempt < 50 && (best < 35.0 || !bands_black); ++attempt) {
        std::this_thread::sleep_for(100ms);
        auto shot = get_image(server->display(), window_id, 1000, 1000);
        if (!shot) continue;
        bands_black = true;
        for (std::uint32_t y = 0; y < 1000 && bands_black; ++y) {
            if (y >= 218 && y < 781) continue;
            for (std::uint32_t px = 0; px < 1000; ++px) {
                const std::uint8_t* p = shot->at(px, y);
                if (!caption(px, y) && (p[0] | p[1] | p[2]) != 0) {
                    bands_black = false;
                    break;
                }
            }
        }
        Shot picture{1000, 563, {shot->bgra.begin() + 218 * 1000 * 4, shot->bgra.begin() + 781 * 1000 * 4}};
        for (std::size_t frame = 0; frame < 2; ++frame) {
            best = std::max(best, psnr(picture, reference.data() + frame * 1000u * 563 * 4,
                                       [&](auto px, auto py) { return caption(px, py + 218); }));
        }
    }
    EXPECT_TRUE(bands_black) << "rows 0 to 217 and 781 to 999 black";
    EXPECT_GE(best, 35.0) << "PSNR of rows 218 to 780 against ffmpeg's bilinear 1000 × 563 of the last frames";
}

// A resize whose buffers cannot be made (a fault injected into it) leaves no target: the presenter draws
// nothing, fails no tile and goes on; a later resize, even back to the size before, brings the picture back.
TEST_F(StagePresenterTest, AFailedResizeDrawsNothingUntilALaterResizeSucceeds) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    feed(*tile, *clip);
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    std::atomic<bool> resize_tried{false};
    {
        std::lock_guard lock(devices_mutex);
        devices.back()->inject_fault("ResizeBuffers", hresult::kFail);
        devices.back()->set_stall([&resize_tried](std::string_view operation) {
            if (operation == "ResizeBuffers") resize_tried = true;
        });
    }
    const std::string id = std::to_string(window_id);
    ASSERT_TRUE(testing::run_x_client(*server, {"xdotool", "windowsize", "--sync", id, "1000", "1000"}));
    // A picture presented before the presenter saw the new size may still have been drawn at the old one;
    // from the failed resize on, nothing may be drawn, whatever asks for a redraw.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!resize_tried && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(resize_tried) << "the presenter never resized its buffers";
    const auto before = get_image(server->display(), window_id, 1000, 1000);
    ASSERT_TRUE(before);
    stage->send_command(SetStatsVisibleCommand{false});  // a redraw, with nothing to draw into
    bool unchanged = true;
    for (int attempt = 0; attempt < 5 && unchanged; ++attempt) {
        std::this_thread::sleep_for(100ms);
        auto shot = get_image(server->display(), window_id, 1000, 1000);
        ASSERT_TRUE(shot);
        unchanged = shot->bgra == before->bgra;
    }
    EXPECT_TRUE(unchanged) << "nothing drawn without a target";
    {
        std::lock_guard lock(devices_mutex);
        devices.back()->set_stall(nullptr);
    }
    ASSERT_TRUE(testing::run_x_client(*server, {"xdotool", "windowsize", "--sync", id, "1280", "720"}));
    EXPECT_GE(best_psnr(server->display(), *clip), 40.0) << "the tile kept its picture";
    auto numbers = stage->tile_numbers(*tile);
    ASSERT_TRUE(numbers);
    EXPECT_GE(numbers->presented, 1u);
    while (auto event = engine_events->try_recv()) {
        EXPECT_FALSE(std::holds_alternative<StageTileEvent>(*event) &&
                     std::holds_alternative<MediaError>(std::get<StageTileEvent>(*event).event))
            << "no tile failed";
    }
}

// Four tiles in the automatic 2 × 2 grid: each quadrant of the 1280 × 720 window shows its tile's last
// picture at 640 × 360, against ffmpeg's bilinear scale of it.
TEST_F(StagePresenterTest, FourTilesInTheGridEachShowTheirPictureScaledIntoTheirQuadrant) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    const auto reference = scaled_last_two(folder.path(), 640, 360, &error);
    ASSERT_EQ(reference.size(), 640u * 360 * 4 * 2) << error;
    start(std::move(x));
    std::vector<TileId> tiles;
    for (int i = 0; i < 4; ++i) {
        auto tile = stage->add_tile(alice());
        ASSERT_TRUE(tile);
        tiles.push_back(*tile);
    }
    feed(tiles, *clip);
    // Left out of each quadrant: its caption's corner, and a rim of two pixels where the scalers' edge
    // handling differs.
    const auto skip = [](std::uint32_t px, std::uint32_t py) {
        return (px < 480 && py < 48) || px < 2 || py < 2 || px >= 638 || py >= 358;
    };
    std::array<double, 4> best{};
    for (int attempt = 0; attempt < 100 && *std::min_element(best.begin(), best.end()) < 30.0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        auto shot = get_image(server->display(), window_id, 1280, 720);
        if (!shot) continue;
        for (std::uint32_t q = 0; q < 4; ++q) {
            const std::uint32_t left = (q % 2) * 640, top = (q / 2) * 360;
            Shot quadrant{640, 360, std::vector<std::uint8_t>(640u * 360 * 4)};
            for (std::uint32_t y = 0; y < 360; ++y) {
                std::copy_n(shot->at(left, top + y), 640u * 4, &quadrant.bgra[std::size_t{y} * 640 * 4]);
            }
            for (std::size_t frame = 0; frame < 2; ++frame) {
                best[q] = std::max(best[q], psnr(quadrant, reference.data() + frame * 640u * 360 * 4, skip));
            }
        }
    }
    for (std::size_t q = 0; q < 4; ++q) EXPECT_GE(best[q], 30.0) << "quadrant " << q;
}

TEST_F(StagePresenterTest, ALostDeviceIsRebuiltAndThePictureComesBack) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    failing_devices = 1;  // the first present fails as a removed device
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    feed(*tile, *clip);
    int resets = 0;
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s, &resets));
    EXPECT_EQ(resets, 1);
    EXPECT_GE(best_psnr(server->display(), *clip), 40.0);
    std::lock_guard lock(devices_mutex);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1]->generation(), 2u);
}

// The tile's decoder is held inside a call for more than a second, as a hung platform call would hold it:
// the presenter restarts it (Dropped 1, which asks the streamer for a key frame), and the tile goes on
// showing its picture meanwhile instead of going black.
TEST_F(StagePresenterTest, ARestartedDecoderLeavesTheTileItsPicture) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    feed(*tile, *clip);
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s));
    ASSERT_GE(best_psnr(server->display(), *clip), 40.0);

    // The next unit's decode is held until the end of the test; the restarted decoder is not.
    struct Hold {
        std::atomic<bool> armed{true};
        std::mutex mutex;
        std::condition_variable released_cv;
        bool released{false};
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            released_cv.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    struct ReleaseAtEnd {
        std::shared_ptr<Hold> hold;
        ~ReleaseAtEnd() { hold->release(); }
    } release_at_end{hold};  // whichever way the test ends, the held decoder goes on and ends
    {
        std::lock_guard lock(devices_mutex);
        devices.back()->set_stall([hold](std::string_view operation) {
            if (operation != "IMFTransform::ProcessInput" || !hold->armed.exchange(false)) return;
            std::unique_lock lock(hold->mutex);
            hold->released_cv.wait(lock, [&] { return hold->released; });
        });
    }
    WritableBytes bytes(clip->units[5].size());
    bytes.append(clip->units[5]);  // a key frame, next in sequence
    const std::uint64_t at = 10 * 33'333ULL;
    ASSERT_TRUE(stage->submit_access_unit(*tile, AccessUnit{10, std::move(bytes).freeze(), at, at, at}));
    EXPECT_TRUE(wait_for_event(StageTileEvent{*tile, TileDropped{1}}, 5s)) << "the decoder was restarted";
    stage->send_command(SetStatsVisibleCommand{false});  // a redraw
    EXPECT_GE(best_psnr(server->display(), *clip), 40.0) << "the tile still shows its picture";
}

TEST_F(StagePresenterTest, AFourthDeviceLossWithinAMinuteEndsEveryTileAndRefusesNewOnes) {
    QM_START_X_SERVER(x);
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    {
        std::lock_guard lock(devices_mutex);
        failing_devices = 3;  // every rebuild's device fails again
        devices.back()->inject_fault("Present", kDeviceRemoved);
    }
    stage->send_command(SetStatsVisibleCommand{true});  // a redraw, so a present
    int resets = 0;
    ASSERT_TRUE(wait_for_event(StageTileEvent{*tile, MediaError::device_lost()}, 5s, &resets));
    EXPECT_EQ(resets, 4);
    EXPECT_TRUE(wait_for_event(StageTileEvent{*tile, TileEnded{}}, 1s));
    auto later = stage->add_tile(alice());
    ASSERT_TRUE(later);
    EXPECT_TRUE(wait_for_event(StageTileEvent{*later, MediaError::device_lost()}, 2s));
    EXPECT_TRUE(wait_for_event(StageTileEvent{*later, TileEnded{}}, 1s));
}

// The X server dies while a tile plays and its units keep coming: the window closes the stage, the presenter
// ends, no write to the dead connection ends the process, and the unit after it is refused as closed.
TEST_F(StagePresenterTest, AnXServerKilledMidPlayClosesTheStageAndEndsBothThreads) {
    QM_START_X_SERVER(x);
    testing::TempFolder folder;
    std::string error;
    const auto clip = make_clip(folder.path(), &error);
    ASSERT_TRUE(clip) << error;
    start(std::move(x));
    auto tile = stage->add_tile(alice());
    ASSERT_TRUE(tile);
    std::atomic<bool> stop_feeding{false};
    std::thread feeder([&] {
        for (std::uint32_t seq = 0; !stop_feeding; ++seq) {
            const auto& unit = clip->units[seq % clip->units.size()];
            WritableBytes bytes(unit.size());
            bytes.append(unit);
            const std::uint64_t at = seq * 33'333ULL;
            (void)stage->submit_access_unit(*tile, AccessUnit{seq, std::move(bytes).freeze(), at, at, at});
            std::this_thread::sleep_for(100ms);
        }
    });
    const bool first = wait_for_event(StageTileEvent{*tile, TileFirstPicture{}}, 10s);
    ::kill(server->server_pid(), SIGKILL);
    server.reset();
    const bool closed = wait_for_event(StageEvent{StageClosedEvent{}}, 10s);
    stop_feeding = true;
    feeder.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(closed);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stage->presenter_finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stage->presenter_finished.load()) << "the presenter ended";
    presenter_thread.join();
    window_thread.join();
    EXPECT_EQ(stage->window.load(), 0u);
    WritableBytes bytes(clip->units[0].size());
    bytes.append(clip->units[0]);
    auto refused = stage->submit_access_unit(*tile, AccessUnit{99, std::move(bytes).freeze(), 0, 0, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MediaError::closed());
}

TEST_F(StagePresenterTest, ClosingTheStageEndsThePresenterAndThenTheWindow) {
    QM_START_X_SERVER(x);
    start(std::move(x));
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
