// The compositor against Debian's ffmpeg: the same 4:2:0 picture converted by ffmpeg (BT.709, limited range,
// bilinear) and drawn by the compositor, compared by PSNR; the aspect fit's black bars.
#include "media/playback/compositor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "media/audio/support/tools.hpp"
#include "media/playback/support/h264_clips.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

// Draws one 1280x720 test picture through the compositor and judges the BGRA pixels against a
// reference or fixed values. The fixture has ffmpeg write the raw planes to a temporary folder and
// loads them once per test; each test then hands the compositor a buffer, layout entries and a
// callback that maps a tile to its picture. Pictures are passed as bare pointers into byte
// vectors, so those vectors must stay alive and unresized through every compose call that uses
// them.
struct Yuv {
    std::uint32_t width, height;
    std::vector<std::uint8_t> bytes;
    PictureImage image() const {
        PictureImage p;
        p.width = static_cast<std::uint16_t>(width);
        p.height = static_cast<std::uint16_t>(height);
        p.planes[0] = bytes.data();
        p.planes[1] = bytes.data() + std::size_t{width} * height;
        // The planes lie back to back without row padding, and width and height must be even. At
        // 1280x720 the second plane starts at byte 921,600 and the third 230,400 later, at
        // 1,152,000.
        p.planes[2] = p.planes[1] + std::size_t{width / 2} * (height / 2);
        p.strides[0] = static_cast<int>(width);
        p.strides[1] = p.strides[2] = static_cast<int>(width / 2);
        return p;
    }
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// PSNR over the colour channels of two BGRA images of the same size.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Every fourth byte is alpha and is left out, as matching opaque alpha would raise the
        // score. The tests check alpha on its own.
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    const double mse = sum / double(std::max<std::size_t>(n, 1));
    // Equal images would divide by zero, so they score a fixed 99. An error of 2 in every channel
    // gives a mean square of 4, about 42 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class CompositorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QM_REQUIRE_FACILITY("ffmpeg", testing::have_program("ffmpeg"), qm::testing::package("ffmpeg"));
        auto made = testing::run_command(
            "ffmpeg -v error -f lavfi -i smptehdbars=size=1280x720 -frames:v 1 -pix_fmt yuv420p -f rawvideo "
            "-y '" +
            (folder.path() / "in.yuv").string() + "' 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        picture = Yuv{1280, 720, read_file(folder.path() / "in.yuv")};
        // A full-size luma plane plus two quarter-size chroma planes make 1,382,400 bytes; a short
        // file would let image() point past the end.
        ASSERT_EQ(picture.bytes.size(), 1280u * 720 * 3 / 2);
    }
    // ffmpeg's BGRA of the picture (in.yuv, or `input` in `format`) scaled to w × h.
    std::vector<std::uint8_t> reference(std::uint32_t w, std::uint32_t h, const std::string& input = "in.yuv",
                                        const std::string& format = "yuv420p") {
        // Each call overwrites the same file, but the result is a copy, so earlier references stay
        // valid.
        const auto out = folder.path() / "ref.bgra";
        auto converted = testing::run_command(
            "ffmpeg -v error -f rawvideo -pix_fmt " + format + " -s 1280x720 -i '" +
            (folder.path() / input).string() + "' -vf scale=" + std::to_string(w) + ":" +
            std::to_string(h) +
            ":flags=bilinear:in_color_matrix=bt709:in_range=tv:out_range=pc -pix_fmt bgra -f rawvideo -y '" +
            out.string() + "' 2>&1");
        // An ASSERT cannot be used here, since it returns nothing from a function that must return
        // a value.
        EXPECT_EQ(converted.status, 0) << converted.output;
        return read_file(out);
    }
    // The region (x, y, w, h) of a BGRA buffer `stride_px` wide.
    static std::vector<std::uint8_t> region(const std::vector<std::uint8_t>& buffer, std::uint32_t stride_px,
                                            std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                            std::uint32_t h) {
        std::vector<std::uint8_t> out;
        for (std::uint32_t row = y; row < y + h; ++row) {
            // The stride counts pixels, four bytes each: the region at (640, 360) in a 1280-wide
            // buffer starts at byte 1,845,760.
            const auto* begin = buffer.data() + (std::size_t{row} * stride_px + x) * 4;
            out.insert(out.end(), begin, begin + std::size_t{w} * 4);
        }
        return out;
    }

    testing::TempFolder folder;
    Yuv picture;
    Compositor compositor;
};

TEST_F(CompositorTest, OneTileAtItsOwnSizeMatchesFfmpeg) {
    // The 0x55 fill makes untouched pixels show up, in alpha as well as in colour.
    std::vector<std::uint8_t> buffer(1280u * 720 * 4, 0x55);
    const LayoutEntry full{0, 0, 1, 1, 1, 0, true};
    const PictureImage image = picture.image();
    compositor.compose({buffer.data(), 1280 * 4, 1280, 720}, std::span(&full, 1),
                       [&](TileId) { return &image; });
    EXPECT_GE(psnr(buffer, reference(1280, 720)), 40.0);
    // The bars' centres within 2 of ffmpeg's in every channel.
    const auto ref = reference(1280, 720);
    for (std::uint32_t x = 80; x < 1280; x += 160) {
        const std::size_t at = (std::size_t{200} * 1280 + x) * 4;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(buffer[at + c], ref[at + c], 2) << "bar at x " << x << " channel " << c;
        EXPECT_EQ(buffer[at + 3], 255);
    }
}

// The same picture with its chroma interleaved (NV12), drawn by the tile whose scaler was made for the
// three-plane form a moment before, against ffmpeg's conversion of the NV12 bytes.
TEST_F(CompositorTest, AnNv12PictureIsDrawnAsItsThreePlaneTwin) {
    std::vector<std::uint8_t> nv12(picture.bytes.begin(), picture.bytes.begin() + 1280 * 720);
    const PictureImage planar = picture.image();
    // Each chroma pair is stored second plane first, then third; swapping the two pushes would
    // swap the colours.
    for (std::size_t i = 0; i < 640u * 360; ++i) {
        nv12.push_back(planar.planes[1][i]);
        nv12.push_back(planar.planes[2][i]);
    }
    PictureImage image;
    image.width = 1280;
    image.height = 720;
    image.layout = PictureLayout::Nv12;
    image.planes[0] = nv12.data();
    image.planes[1] = nv12.data() + 1280 * 720;
    // A chroma row holds 640 pairs of two bytes, so its stride equals the luma stride.
    image.strides[0] = image.strides[1] = 1280;
    std::vector<std::uint8_t> buffer(1280u * 720 * 4, 0x55);
    const LayoutEntry full{0, 0, 1, 1, 1, 0, true};
    // Tile id and size stay the same across both calls, so only the picture's layout tells the
    // compositor that its scaler no longer fits.
    compositor.compose({buffer.data(), 1280 * 4, 1280, 720}, std::span(&full, 1),
                       [&](TileId) { return &planar; });
    compositor.compose({buffer.data(), 1280 * 4, 1280, 720}, std::span(&full, 1),
                       [&](TileId) { return &image; });
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg reads it.
    std::ofstream(folder.path() / "in.nv12", std::ios::binary)
        .write(reinterpret_cast<const char*>(nv12.data()), static_cast<std::streamsize>(nv12.size()));
    EXPECT_GE(psnr(buffer, reference(1280, 720, "in.nv12", "nv12")), 40.0);
}

TEST_F(CompositorTest, AGridOfFourMatchesFfmpegsBilinearScale) {
    std::vector<std::uint8_t> buffer(1280u * 720 * 4, 0x55);
    const TileId ids[] = {1, 2, 3, 4};
    const auto grid = *grid_layout(ids);
    const PictureImage image = picture.image();
    compositor.compose({buffer.data(), 1280 * 4, 1280, 720}, grid, [&](TileId) { return &image; });
    // Each cell is 640x360, the picture's own 16:9 shape, so no bars appear and one reference
    // serves all four tiles.
    const auto ref = reference(640, 360);
    for (auto [x, y] : {std::pair{0u, 0u}, {640u, 0u}, {0u, 360u}, {640u, 360u}}) {
        // 30 dB allows a mean square error of about 65, against 6.5 at the 40 dB asked of the
        // unscaled picture.
        EXPECT_GE(psnr(region(buffer, 1280, x, y, 640, 360), ref), 30.0) << x << "," << y;
    }
}

TEST_F(CompositorTest, TheAspectFitLeavesBlackBarsAndHiddenOrMissingTilesStayBlack) {
    std::vector<std::uint8_t> buffer(1000u * 1000 * 4, 0x55);
    // Both entries cover the whole target; the second is hidden and its tile has no picture
    // either.
    const LayoutEntry entries[] = {{0, 0, 1, 1, 1, 0, true}, {0, 0, 1, 1, 2, 1, false}};
    const PictureImage image = picture.image();
    compositor.compose({buffer.data(), 1000 * 4, 1000, 1000}, entries,
                       [&](TileId tile) { return tile == 1 ? &image : nullptr; });
    auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &buffer[(std::size_t{y} * 1000 + x) * 4]; };
    // Fitted to 1000 wide, the picture is 562.5 rows high, leaving about 218.75 above and below.
    // Rows 217 and 781 are the bar rows next to it, 0 and 999 the outer edges.
    for (std::uint32_t y : {0u, 217u, 781u, 999u}) {
        EXPECT_EQ(pixel(500, y)[0] | pixel(500, y)[1] | pixel(500, y)[2], 0) << "black bar at row " << y;
        EXPECT_EQ(pixel(500, y)[3], 255);
    }
    EXPECT_NE(pixel(100, 300)[0] | pixel(100, 300)[1] | pixel(100, 300)[2], 0) << "the picture from row 218";
    std::vector<std::uint8_t> empty(64u * 64 * 4, 0x55);
    // Here the visible tile also gets no picture, so the entire target must come out black and
    // opaque.
    compositor.compose({empty.data(), 64 * 4, 64, 64}, entries, [](TileId) { return nullptr; });
    // ASSERT stops at the first wrong byte instead of reporting up to 16,384 of them.
    for (std::size_t i = 0; i < empty.size(); ++i) ASSERT_EQ(empty[i], i % 4 == 3 ? 255 : 0);
}

}  // namespace
}  // namespace qm::media
