/*
 * Checks the BGRA to NV12 converter for refusals, colour values, picture quality and reuse of its
 * outputs. Pictures from the support header are wrapped in a FrameSlot by slot_of and passed to a
 * converter on a ScriptedDevice, whose counters and switches let a test count rebuilds and force
 * failures. Colours are compared with fixed BT.709 numbers and whole pictures with ffmpeg's
 * result.
 */
#include "media/convert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_support/images.hpp"
#include "fakes/scripted_device.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::ScriptedDevice;

// The size is read before the image is moved into the slot; after the move the pointer would be
// null.
FrameSlot slot_of(ImageRef image) {
    FrameSlot slot;
    slot.width = image->width();
    slot.height = image->height();
    slot.texture = std::move(image);
    slot.kind = SlotKind::Owned;
    return slot;
}

// GoogleTest makes a new fixture for each test, so processor counts and the ring start afresh.
// device is declared before converter because the converter's initialiser uses it.
struct ConvertFixture : ::testing::Test {
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    Nv12Converter converter{CaptureDevice{device, 1, 0}};
};

TEST_F(ConvertFixture, OutputSizesMustBeEvenAndNonZeroAndSourcesNonEmpty) {
    const auto slot = slot_of(testing::solid_bgra({64, 64}, 1, 2, 3));
    const auto odd = MediaError::invalid_config("NV12 output size must be even and non-zero");
    // Each pair breaks one dimension only, so a check that looked at just width or just height
    // would let a case through.
    for (const auto& [w, h] : {std::pair{1280u, 721u}, {1279u, 720u}, {0u, 720u}, {1280u, 0u}}) {
        EXPECT_THAT(converter.convert(slot, w, h), HoldsError(odd)) << w << "x" << h;
    }
    EXPECT_EQ(device->processors_created, 0);  // refused before any device work
    // Keeps a real texture and zeroes only the width, so the refusal must come from the size; the
    // default slot below has to give the same error.
    auto empty = slot_of(slot.texture);
    empty.width = 0;
    EXPECT_THAT(converter.convert(empty, 64, 64), HoldsError(MediaError::invalid_config("empty captured frame")));
    EXPECT_THAT(converter.convert(FrameSlot{}, 64, 64),
                HoldsError(MediaError::invalid_config("empty captured frame")));
}

// Limited range puts luma in 16 to 235 and chroma in 16 to 240 around 128. For red, Y = 16 + 219 *
// 0.2126 = 62.6, so 63, and Cr reaches its top value of 240.
TEST_F(ConvertFixture, PureColoursGetTheirBt709LimitedRangeValues) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        int y, cb, cr;
    };
    const Case cases[] = {
        {"red", 255, 0, 0, 63, 102, 240},   {"green", 0, 255, 0, 173, 42, 26}, {"blue", 0, 0, 255, 32, 240, 118},
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = converter.convert(slot_of(testing::solid_bgra({32, 16}, c.r, c.g, c.b)), 32, 16);
        ASSERT_THAT(out, HoldsValue());
        const Image& nv12 = **out;
        // Reads away from the first row so that a wrong stride shows. In the chroma plane Cb and
        // Cr alternate, so bytes 6 and 7 are one pair; the tolerance of 1 allows for rounding.
        EXPECT_NEAR(nv12.plane(0)[5 * nv12.stride(0) + 7], c.y, 1);
        EXPECT_NEAR(nv12.plane(1)[3 * nv12.stride(1) + 6], c.cb, 1);
        EXPECT_NEAR(nv12.plane(1)[3 * nv12.stride(1) + 7], c.cr, 1);
    }
}

TEST_F(ConvertFixture, MatchesFfmpegsOwnConversion) {
    QM_REQUIRE_FACILITY("ffmpeg", testing::have_program("ffmpeg"), qm::testing::package("ffmpeg"));
    struct Case {
        ImageSize input, output;
    };
    // One case without scaling, one shrinking by 1.5, and one from an odd source size, which is
    // allowed although the output has to be even.
    for (const auto& c : {Case{{640, 360}, {640, 360}}, Case{{1920, 1080}, {1280, 720}}, Case{{333, 201}, {334, 202}}}) {
        SCOPED_TRACE(::testing::Message() << c.input.width << "x" << c.input.height << " to " << c.output.width
                                          << "x" << c.output.height);
        const auto card = testing::test_card(c.input);
        const auto ours = converter.convert(slot_of(card), c.output.width, c.output.height);
        ASSERT_THAT(ours, HoldsValue());
        const auto reference = testing::ffmpeg_nv12(*card, c.output);
        ASSERT_TRUE(reference);
        const std::size_t luma = std::size_t{c.output.width} * c.output.height;
        // Chroma adds half as many bytes as luma: 1280x720 gives 921600 + 460800 = 1382400. The
        // assertion must precede the split below, whose iterators would run past the end of a
        // short result.
        ASSERT_EQ(reference->size(), luma * 3 / 2);
        const std::vector<std::uint8_t> ref_y(reference->begin(), reference->begin() + luma);
        const std::vector<std::uint8_t> ref_uv(reference->begin() + luma, reference->end());
        // 45 dB corresponds to a mean squared error of about 2.06, or roughly 1.4 levels a byte.
        EXPECT_GE(testing::psnr(testing::packed_plane(**ours, 0), ref_y), 45.0);
        EXPECT_GE(testing::psnr(testing::packed_plane(**ours, 1), ref_uv), 45.0);
    }
}

TEST_F(ConvertFixture, SizeChangesRebuildAndTheRingTurnsOnlyOnSuccess) {
    const auto big = slot_of(testing::solid_bgra({1920, 1080}, 9, 9, 9));
    const auto small = slot_of(testing::solid_bgra({1280, 720}, 9, 9, 9));
    // These pointers serve for identity only and are not read through, as the loop gives up its
    // own reference after each conversion.
    std::vector<const Image*> seen;
    for (int i = 0; i < 5; ++i) {
        auto out = converter.convert(big, 1280, 720);
        ASSERT_THAT(out, HoldsValue());
        seen.push_back(out->get());
    }
    EXPECT_EQ(seen[4], seen[0]);
    EXPECT_NE(seen[1], seen[0]);
    EXPECT_NE(seen[3], seen[2]);
    EXPECT_EQ(device->processors_created, 1);

    ASSERT_THAT(converter.convert(small, 1280, 720), HoldsValue());  // new input size: rebuilt, ring restarts
    EXPECT_EQ(device->processors_created, 2);
    // The restarted ring has made one turn. Carrying on from the five earlier conversions would
    // have left a different index.
    EXPECT_EQ(converter.next_index(), 1u);

    device->fail_blit = MediaError::hresult("VideoProcessorBlt", hresult::kFail);
    EXPECT_THAT(converter.convert(small, 1280, 720), HoldsError(*device->fail_blit));
    // A failed blit does not use up its place: the index stays at 1, and the next success moves it
    // to 2.
    EXPECT_EQ(converter.next_index(), 1u);
    device->fail_blit.reset();
    ASSERT_THAT(converter.convert(small, 1280, 720), HoldsValue());
    EXPECT_EQ(converter.next_index(), 2u);
}

// The missing support is found while building, and built() must then stay false so that a later
// call does not take the converter for ready.
TEST_F(ConvertFixture, ARefusedConversionLeavesTheConverterUnbuilt) {
    device->bt709_supported = false;
    EXPECT_THAT(converter.convert(slot_of(testing::solid_bgra({64, 64}, 0, 0, 0)), 64, 64),
                HoldsError(MediaError::not_supported("BT.709 limited NV12 conversion")));
    EXPECT_FALSE(converter.built());
}

}  // namespace
}  // namespace qm::media
