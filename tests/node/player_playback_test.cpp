// The player as the viewer drives it, with playback's own bodies on a private X server and sound server: a
// libx264 clip cut into access units goes to the Stage's tile while Opus packets of a sine made by Debian's
// opusenc (10 ms frames) go to the Mixer's stream of the same tile, both paced as a stream comes. The window's
// pixels after the last frame are read back against ffmpeg's decode of it, and the null sink's monitor is
// recorded by parec and measured by sox.
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <utility>

#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio/support/child_process.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/audio/support/tools.hpp"
#include "media/playback/support/h264_clips.hpp"
#include "media/support/x_server.hpp"
#include "node/player_bodies.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;
using media::SharedBytes;
using media::WritableBytes;
using qm::testing::HoldsValue;
using Bytes = std::vector<std::uint8_t>;

Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

SharedBytes payload(const Bytes& bytes) {
    WritableBytes out(bytes.size() + 1);
    out.append(bytes);
    return std::move(out).freeze();
}

// The packets of a one-stream Ogg file, its two header packets (OpusHead, OpusTags) left out; empty when
// the file is not Ogg as far as it goes.
std::vector<Bytes> ogg_audio_packets(const Bytes& file) {
    std::vector<Bytes> packets;
    Bytes partial;
    std::size_t at = 0;
    while (at + 27 <= file.size()) {
        if (std::memcmp(&file[at], "OggS", 4) != 0) return {};
        const std::size_t segments = file[at + 26];
        std::size_t body = at + 27 + segments;
        if (body > file.size()) return {};
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t lace = file[at + 27 + i];
            if (body + lace > file.size()) return {};
            partial.insert(partial.end(), file.begin() + static_cast<std::ptrdiff_t>(body),
                           file.begin() + static_cast<std::ptrdiff_t>(body + lace));
            body += lace;
            if (lace < 255) packets.push_back(std::exchange(partial, {}));
        }
        at = body;
    }
    if (packets.size() < 2) return {};
    packets.erase(packets.begin(), packets.begin() + 2);
    return packets;
}

// The window's BGRA pixels by GetImage.
std::optional<Bytes> window_pixels(const std::string& display, std::uint32_t window, std::uint16_t w,
                                   std::uint16_t h) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    auto* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, w, h, ~0U), nullptr);
    std::optional<Bytes> out;
    if (image && static_cast<std::size_t>(xcb_get_image_data_length(image)) >= std::size_t{w} * h * 4) {
        const std::uint8_t* data = xcb_get_image_data(image);
        out = Bytes(data, data + std::size_t{w} * h * 4);
    }
    std::free(image);
    xcb_disconnect(c);
    return out;
}

// PSNR over the colour channels of a 1280-wide BGRA picture, the caption's corner (top left) left out.
double psnr_outside_caption(const Bytes& shot, const std::uint8_t* reference, std::size_t pixels) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        if (i % 1280 < 480 && i / 1280 < 48) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = double(shot[i * 4 + c]) - double(reference[i * 4 + c]);
            sum += d * d;
        }
        n += 3;
    }
    const double mse = sum / double(std::max<std::size_t>(n, 1));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::pair<StageResult, MixerResult> start_both_halves(const PlayerBodies& bodies) {
    auto stage_host = std::make_shared<MediaHost>(std::this_thread::get_id());
    auto mixer_host = std::make_shared<MediaHost>(std::this_thread::get_id());
    return std::async(std::launch::async, [&] {
               return start_player_call(stage_host, mixer_host, std::chrono::steady_clock::now(), bodies);
           }).get();
}

TEST(PlayerPlaybackTest, AClipAndItsSoundPlayThroughTheWindowAndTheSoundServerTogether) {
    QM_START_X_SERVER(x);
    QM_REQUIRE_FACILITY("a PulseAudio server", media::testing::PulseServer::tools_present(),
                        qm::testing::package("pulseaudio"));
    QM_REQUIRE_FACILITY("opusenc", media::testing::have_program("opusenc"), qm::testing::package("opus-tools"));
    std::string error;
    auto server = media::testing::PulseServer::start(error);
    ASSERT_TRUE(server) << error;
    media::testing::TempFolder folder;

    // The picture: ten 1280 × 720 frames and ffmpeg's BGRA decode of the ninth and tenth (the decoder hands
    // a picture over when the next unit comes, so either can be the last one shown).
    const auto clip_path = folder.path() / "clip.h264";
    const auto stream = media::testing::make_h264_clip(
        clip_path, "1280x720", 10, "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 5 -qp 10", &error);
    ASSERT_FALSE(stream.empty()) << error;
    const auto units = media::testing::split_access_units(stream);
    ASSERT_EQ(units.size(), 10u);
    const auto decoded = media::testing::run_command(
        "ffmpeg -v error -i '" + clip_path.string() +
        "' -vf 'select=gte(n\\,8),scale=in_color_matrix=bt709:in_range=tv:out_range=pc' -pix_fmt bgra "
        "-f rawvideo -y '" + (folder.path() / "last.bgra").string() + "' 2>&1");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    const Bytes last_two = file_bytes(folder.path() / "last.bgra");
    ASSERT_EQ(last_two.size(), 1280u * 720 * 4 * 2);

    // The sound: 4 s of a 1 kHz sine at -6 dBFS, 10 ms Opus frames at a constant 256 kbit/s.
    const auto wav = folder.path() / "sine.wav", opus = folder.path() / "sine.opus";
    const auto made = media::testing::run_command(
        "sox -n -r 48000 -c 2 -b 24 '" + wav.string() + "' synth 4 sine 1000 vol 0.5011872 && opusenc --quiet "
        "--framesize 10 --bitrate 256 --hard-cbr '" + wav.string() + "' '" + opus.string() + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto packets = ogg_audio_packets(file_bytes(opus));
    ASSERT_GE(packets.size(), 400u);

    auto [stage, mixer] = start_both_halves(playback_bodies(MediaEnvironment{x->display(), server->address()}));
    ASSERT_THAT(stage, HoldsValue());
    ASSERT_THAT(mixer, HoldsValue());
    auto stage_events = (*stage)->subscribe_stage_events();
    auto mixer_events = (*mixer)->subscribe_mixer_events();
    auto tile = (*stage)->add_tile(media::TileSpec{"Alice", 7, 1280, 720, 30, media::VideoCodec::H264, 100, 31});
    ASSERT_THAT(tile, HoldsValue());
    ASSERT_THAT((*mixer)->add_tile_stream(*tile), HoldsValue());
    ASSERT_THAT((*mixer)->set_stream_muted(*tile, false), HoldsValue());

    const std::string recording = server->folder() + "/monitor.wav";
    auto recorder = media::testing::ChildProcess::spawn(
        {"parec", "--device=qm_null.monitor", "--format=float32le", "--rate=48000", "--channels=2",
         "--latency-msec=10", "--file-format=wav", recording},
        {server->env()});
    std::this_thread::sleep_for(200ms);

    const auto begin = std::chrono::steady_clock::now();
    const auto micros = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
    };
    // Video at 10 units a second, the sound in real time, each from a thread of its own as the viewer's
    // connection gives them. The tile's queue holds 8 units: a decoder kept off the processor (a loaded or
    // instrumented build) can refuse one, which is offered again until it is taken, within 10 s.
    std::thread video([&] {
        for (std::uint32_t seq = 0; seq < units.size(); ++seq) {
            const std::uint64_t at = seq * 33'333ULL;
            const auto unit = [&] { return media::AccessUnit{seq, payload(units[seq]), at, at, micros()}; };
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            auto taken = (*stage)->submit_access_unit(*tile, unit());
            while (!taken && taken.error().kind == media::MediaErrorKind::QueueFull &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(5ms);
                taken = (*stage)->submit_access_unit(*tile, unit());
            }
            EXPECT_THAT(taken, HoldsValue()) << seq;
            std::this_thread::sleep_until(begin + (seq + 1) * 100ms);
        }
    });
    // The mixer holds 64 packets (640 ms) and refuses more: a loaded machine can keep its thread off the
    // processor that long, so a refused packet is offered again until it is taken, within 10 s, and the
    // packets after it catch up with the clock.
    SharedBytes previous;
    for (std::uint32_t seq = 0; seq < packets.size(); ++seq) {
        const SharedBytes packet = payload(packets[seq]);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        auto pushed = (*mixer)->push_audio_packet(*tile, MixerPacket{packet, previous, seq * 10'000ULL, seq});
        while (!pushed && pushed.error().kind == media::MediaErrorKind::QueueFull &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
            pushed = (*mixer)->push_audio_packet(*tile, MixerPacket{packet, previous, seq * 10'000ULL, seq});
        }
        EXPECT_THAT(pushed, HoldsValue()) << seq;
        previous = packet;
        std::this_thread::sleep_until(begin + (seq + 1) * 10ms);
    }
    video.join();
    std::this_thread::sleep_for(300ms);  // what the monitor still holds
    recorder.stop();

    bool first_picture = false;
    while (!first_picture) {
        auto event = stage_events.recv_for(10s);
        if (!event) break;
        first_picture = *event == StageEvent{media::StageTileEvent{*tile, media::TileFirstPicture{}}};
    }
    EXPECT_TRUE(first_picture);
    double best = 0;
    for (int attempt = 0; attempt < 50 && best < 40.0; ++attempt) {
        if (auto shot = window_pixels(x->display(), static_cast<std::uint32_t>((*stage)->window()), 1280, 720)) {
            for (std::size_t frame = 0; frame < 2; ++frame)
                best = std::max(best, psnr_outside_caption(*shot, last_two.data() + frame * 1280u * 720 * 4,
                                                           1280u * 720));
        }
        if (best < 40.0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(best, 40.0) << "the window against ffmpeg's decode of the ninth or tenth frame";

    const auto stat = [&](const std::string& label) {
        return media::testing::number_after(
            media::testing::run_command("sox '" + recording + "' -n trim 1.5 1.5 remix 1 stats 2>&1").output,
            label);
    };
    const auto peak = stat("Pk lev dB");
    ASSERT_TRUE(peak);
    EXPECT_NEAR(*peak, -6.0, 0.1) << "the sine at its level at the sink";
    // The RMS of the loudest 50 ms: a loaded machine may leave the sink a gap now and then.
    const auto rms = stat("RMS Pk dB");
    ASSERT_TRUE(rms);
    EXPECT_NEAR(*rms, -9.01, 0.3) << "a sine's RMS is 3 dB below its peak";

    (*stage)->wait_stage_closed();
    EXPECT_THAT((*mixer)->stop_mixer(), HoldsValue());
    bool closed = false;
    while (auto event = stage_events.recv_for(1s)) {
        if (std::holds_alternative<media::StageClosedEvent>(*event)) closed = true;
    }
    EXPECT_TRUE(closed);
    bool stopped = false;
    while (auto event = mixer_events.recv_for(1s)) {
        if (std::holds_alternative<media::MixerStoppedEvent>(*event)) stopped = true;
    }
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace qm::node
