// The encoders that take planar 4:2:0 (libx265, libaom) keep a picture's colours: four bars of known Y, U
// and V go through the encode thread and come back from ffmpeg's decoder within a few values, so that U and
// V reach their own planes (swapped or interleaved chroma would shift every bar's colour).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/encoder/encode_thread.hpp"
#include "media/linux/cpu_device.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsValue;

constexpr std::uint32_t kBarsWidth = 320;
constexpr std::uint32_t kBarsHeight = 180;

struct BarColour {
    std::uint8_t y, u, v;
};
// Red, green, blue and yellow in BT.709 limited range, each 80 pixels wide.
constexpr BarColour kBars[] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {219, 16, 138}};

ImageRef colour_bars() {
    auto image = std::make_shared<Image>(ImageSize{kBarsWidth, kBarsHeight}, PixelFormat::Nv12, 0);
    const std::uint32_t bar_width = kBarsWidth / std::size(kBars);
    for (std::uint32_t y = 0; y < kBarsHeight; ++y) {
        std::uint8_t* row = image->plane(0) + y * image->stride(0);
        for (std::uint32_t x = 0; x < kBarsWidth; ++x) row[x] = kBars[x / bar_width].y;
    }
    for (std::size_t y = 0; y < image->plane_rows(1); ++y) {
        std::uint8_t* row = image->plane(1) + y * image->stride(1);
        for (std::uint32_t x = 0; x < kBarsWidth / 2; ++x) {
            row[2 * x] = kBars[2 * x / bar_width].u;
            row[2 * x + 1] = kBars[2 * x / bar_width].v;
        }
    }
    return image;
}

// The first picture of `file` as ffmpeg decodes it, in planar 4:2:0; empty when ffmpeg fails.
std::string decoded_first_picture(const std::filesystem::path& file) {
    std::string out;
    const std::string command =
        "ffmpeg -v error -i '" + file.string() + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p - 2>/dev/null";
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[8192];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Encodes a few copies of the bars with `codec` and writes the stream to `file`.
void encode_bars(VideoCodec codec, const std::filesystem::path& file) {
    auto frames = rt::thread_channel<EncodedVideoFrame>(kFrameChannelCapacity);
    auto requests = rt::thread_channel<EncodeRequest>(1);
    const auto epoch = std::chrono::steady_clock::now();
    auto events = make_event_channel();
    auto stats = std::make_shared<PipelineStats>();
    auto started = launch_encode_thread(
        EncoderLaunch{CaptureDevice{nullptr, kCpuAdapterLuid, 0}, epoch, kBarsWidth, kBarsHeight, 2'000'000,
                      30, codec, std::move(requests.receiver), events.sink, stats},
        std::move(frames.sender), std::chrono::seconds(10));
    ASSERT_THAT(started, HoldsValue());
    std::ofstream out(file, std::ios::binary);
    const ImageRef bars = colour_bars();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(requests.sender.send(
            EncodeRequest{bars, rt::micros_since(epoch, std::chrono::steady_clock::now()), kBarsWidth,
                          kBarsHeight, false}));
        auto frame = frames.receiver.recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(frame.has_value()) << "no frame for picture " << i;
        out.write(reinterpret_cast<const char*>(frame->payload.data()),
                  static_cast<std::streamsize>(frame->payload.size()));
    }
    { auto closing = std::move(requests.sender); }
    EXPECT_THAT(started->thread->join_for(std::chrono::seconds(10)), HoldsValue());
}

TEST(PlanarEncoders, ColourBarsComeBackFromFfmpegWithTheirColours) {
    if (qm::testing::debian_system("command -v ffmpeg > /dev/null 2>&1") != 0)
        GTEST_FAIL() << "ffmpeg is missing (scripts/install-deps installs it)";
    const auto dir = std::filesystem::temp_directory_path() / ("qm-planar-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        VideoCodec codec;
        const char* file;
    };
    for (const Case c : {Case{VideoCodec::Hevc, "bars.hevc"}, Case{VideoCodec::Av1, "bars.obu"}}) {
        SCOPED_TRACE(c.file);
        encode_bars(c.codec, dir / c.file);
        const std::string picture = decoded_first_picture(dir / c.file);
        const std::size_t luma = std::size_t{kBarsWidth} * kBarsHeight;
        ASSERT_EQ(picture.size(), luma * 3 / 2) << "ffmpeg did not decode one picture";
        const auto at = [&](std::size_t offset) {
            return static_cast<int>(static_cast<std::uint8_t>(picture[offset]));
        };
        for (std::size_t bar = 0; bar < std::size(kBars); ++bar) {
            // The middle of the bar, away from the edges where the coder blends neighbours.
            const std::size_t x = bar * (kBarsWidth / std::size(kBars)) + kBarsWidth / std::size(kBars) / 2;
            const std::size_t y = kBarsHeight / 2;
            const std::size_t chroma = (y / 2) * (kBarsWidth / 2) + x / 2;
            EXPECT_NEAR(at(y * kBarsWidth + x), kBars[bar].y, 4) << "Y of bar " << bar;
            EXPECT_NEAR(at(luma + chroma), kBars[bar].u, 4) << "U of bar " << bar;
            EXPECT_NEAR(at(luma + luma / 4 + chroma), kBars[bar].v, 4) << "V of bar " << bar;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::media
