// The libavcodec decoder: pictures equal ffmpeg's own decode of the same clip, the input pool, the drain,
// refusals, and failures from the device.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
}

#include <sstream>

#include "media/audio/support/tools.hpp"
#include "media/linux/avcodec_decoder.hpp"
#include "media/playback/support/decoder_fixture.hpp"

namespace qm::media {
namespace {

using testing::Bytes;

// Tests H264Decoder from two sides. Real clips go through libavcodec and the MD5 of each picture
// is compared with ffmpeg's; md5_of hashes just the visible bytes of the three planes, so row
// padding cannot change a digest. The other tests put a ScriptedPort in the decoder's place with
// use_port_for_test and set its counters, which gives refusals and overlong drains that no real
// clip produces on demand. The decoder owns that port, so a test's reference to it holds only
// until the decoder replaces it. Device failures come from faults set by call name.
std::string md5_of(const PictureImage& image) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma is half the size, rounded up: a width of 176 gives 88, and 175 would give 88 too.
        const int w = plane == 0 ? image.width : (image.width + 1) / 2;
        const int h = plane == 0 ? image.height : (image.height + 1) / 2;
        // Row by row, because a stride may be larger than the width.
        for (int row = 0; row < h; ++row)
            av_md5_update(md5, image.planes[plane] + row * image.strides[plane], w);
    }
    std::uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    std::ostringstream out;
    // One digit at a time, since a whole byte in hex would lose its leading zero: 5 has to print
    // as "05" to equal ffmpeg's text.
    for (std::uint8_t b : digest) out << std::hex << (b >> 4) << (b & 15);
    return out.str();
}

TEST(H264DecoderTest, PicturesEqualFfmpegFramemd5) {
    testing::TempFolder folder;
    // Four slices a picture, so that one unit holds several slice NAL units and must still give
    // exactly one picture.
    const Bytes stream =
        testing::make_h264_clip(folder.path() / "clip.h264", "176x144", 8,
                                "-c:v libx264 -preset veryfast -profile:v main -bf 0 -x264-params slices=4");
    ASSERT_FALSE(stream.empty());
    const auto reference =
        testing::run_command("ffmpeg -nostdin -v error -i '" + (folder.path() / "clip.h264").string() +
                             "' -f framemd5 -pix_fmt yuv420p -");
    ASSERT_EQ(reference.status, 0) << reference.output;
    std::vector<std::string> expected;
    std::istringstream lines(reference.output);
    for (std::string line; std::getline(lines, line);) {
        // Lines with # are the header of framemd5; in the others the digest is the last column,
        // after the last space.
        if (line.empty() || line[0] == '#') continue;
        expected.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    ASSERT_EQ(expected.size(), 8u);

    H264Decoder decoder(testing::make_playback_device(1), 30);
    ASSERT_TRUE(decoder.open(176, 144));
    std::vector<std::string> ours;
    std::uint64_t index = 0;
    for (const Bytes& unit : testing::split_access_units(stream)) {
        auto fed = decoder.feed(unit, index, index == 0);
        ASSERT_TRUE(fed) << fed.error();
        // Two levels: fed itself says whether the call failed, *fed whether a picture came out.
        ASSERT_TRUE(*fed) << "one picture per unit in low-delay mode";
        EXPECT_EQ((*fed)->frame_index, static_cast<std::int64_t>(index));
        ours.push_back(md5_of((*fed)->image));
        ++index;
    }
    EXPECT_EQ(ours, expected);
}

// A decoder whose answers the test writes.
class ScriptedPort final : public CodecPort {
  public:
    // EAGAIN is libavcodec's way of asking for output to be taken first. The port gives it
    // refuse_sends times, then accepts.
    int send(const AVPacket*) override {
        ++sends;
        if (refuse_sends == 0) return 0;
        --refuse_sends;
        return AVERROR(EAGAIN);
    }
    int receive(AVFrame* frame) override {
        // Tested before given, so a drain broken off halfway has no effect once frames_per_drain
        // is set to 0.
        if (frames_per_drain == 0) return AVERROR(EAGAIN);
        // Ends one drain and starts the count again, so the next drain gives the same number of
        // frames.
        if (given == frames_per_drain) {
            given = 0;
            return AVERROR(EAGAIN);
        }
        ++given;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 16;
        frame->height = 16;
        // Format, width and height must be set before this call, which sizes the planes from them.
        av_frame_get_buffer(frame, 0);
        frame->pts = next_pts;
        // Times are in units of 100 ns: 333,333 is one picture at 30 a second.
        next_pts += 333'333;
        return 0;
    }
    void flush() override { ++flushes; }
    int refuse_sends{0};
    int frames_per_drain{0};
    int given{0};
    std::int64_t next_pts{0};
    int sends{0};
    int flushes{0};
};

TEST(H264DecoderTest, InputPoolGrowsInPowersOfTwoAndRunsOut) {
    H264Decoder decoder(testing::make_playback_device(1), 30);
    EXPECT_EQ(decoder.feed(Bytes(10, 0), 0, false).error(),
              MediaError::codec_error("decoder not configured"));
    decoder.use_port_for_test(std::make_unique<ScriptedPort>(), 176, 144);
    // The port gives no frames, so feed succeeds without a picture and the zero bytes are never
    // decoded.
    ASSERT_TRUE(decoder.feed(Bytes(100, 0), 0, false));
    EXPECT_EQ(decoder.input_capacities(), std::vector<std::size_t>{65'536});
    // 70,000 bytes do not fit into 65,536, and the next power of two is 131,072.
    ASSERT_TRUE(decoder.feed(Bytes(70'000, 0), 1, false));
    EXPECT_EQ(decoder.input_capacities(), std::vector<std::size_t>{131'072}) << "the free one is replaced";
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 3; ++i) {
        // A held reference makes a buffer count as in use, so each feed in this loop has to add
        // one: 1 + 3 = 4, the most the pool will hold.
        auto more = decoder.hold_input_buffers();
        held.insert(held.end(), more.begin(), more.end());
        ASSERT_TRUE(decoder.feed(Bytes(100, 0), 2 + i, false));
    }
    EXPECT_EQ(decoder.input_capacities().size(), 4u);
    auto all = decoder.hold_input_buffers();
    EXPECT_EQ(decoder.feed(Bytes(100, 0), 9, false).error(),
              MediaError::codec_error("every decoder input buffer is still in use"));
    // Both lists refer to the same buffers, so both must let go before one is free again.
    all.clear();
    held.clear();
    EXPECT_TRUE(decoder.feed(Bytes(100, 0), 10, false));
}

TEST(H264DecoderTest, DrainKeepsTheNewestAndRefusalsHaveLimits) {
    H264Decoder decoder(testing::make_playback_device(1), 30);
    auto owned = std::make_unique<ScriptedPort>();
    ScriptedPort& port = *owned;
    decoder.use_port_for_test(std::move(owned), 176, 144);
    port.frames_per_drain = 3;
    auto fed = decoder.feed(Bytes(100, 0), 0, true);
    ASSERT_TRUE(fed && *fed);
    // Three frames with times 0, 333,333 and 666,666 come out and the last is kept. Its index 2 is
    // worked out from its time; the index passed to feed was 0.
    EXPECT_EQ((*fed)->frame_index, 2) << "pts 666,666 at 30 frames a second";

    port.frames_per_drain = 9;
    EXPECT_EQ(decoder.feed(Bytes(100, 0), 1, false).error(),
              MediaError::codec_error("decoder returned too many pictures"));
    port.frames_per_drain = 0;
    port.refuse_sends = 8;
    EXPECT_EQ(decoder.feed(Bytes(100, 0), 2, false).error(),
              MediaError::codec_error("decoder does not accept input"));
    port.refuse_sends = 7;
    EXPECT_TRUE(decoder.feed(Bytes(100, 0), 3, false)) << "the eighth attempt is taken";

    // A rate of zero gives one whole second instead of a division by zero; 10,000,000 / 60 is cut
    // down to 166,666.
    EXPECT_EQ(H264Decoder(testing::make_playback_device(1), 0).sample_duration(), 10'000'000);
    EXPECT_EQ(H264Decoder(testing::make_playback_device(1), 60).sample_duration(), 166'666);
}

TEST(H264DecoderTest, ReopeningFlushesForTheSameSizeAndReplacesForAnother) {
    H264Decoder decoder(testing::make_playback_device(1), 30);
    auto owned = std::make_unique<ScriptedPort>();
    ScriptedPort& port = *owned;
    decoder.use_port_for_test(std::move(owned), 176, 144);
    ASSERT_TRUE(decoder.open(176, 144));
    // The size is the same, so the port stays and is flushed once. After the next open it is
    // replaced and must not be read.
    EXPECT_EQ(port.flushes, 1);
    ASSERT_TRUE(decoder.open(160, 112));  // a real decoder of the other size
    EXPECT_TRUE(decoder.has_decoder());
    EXPECT_EQ(decoder.configured_width(), 160);
}

TEST(H264DecoderTest, DeviceFaultsBecomeDeviceLostOrHresult) {
    auto device = testing::make_playback_device(1);
    H264Decoder decoder(device, 30);
    decoder.use_port_for_test(std::make_unique<ScriptedPort>(), 176, 144);
    device->inject_fault("IMFTransform::ProcessInput", hresult::kFail);
    EXPECT_EQ(decoder.feed(Bytes(100, 0), 0, false).error(),
              MediaError::hresult("IMFTransform::ProcessInput", hresult::kFail));
    // The input step passes this time, so the first fault was used up by the call it failed.
    device->inject_fault("IMFTransform::ProcessOutput", 0x80070005);
    EXPECT_EQ(decoder.feed(Bytes(100, 0), 1, false).error(),
              MediaError::hresult("IMFTransform::ProcessOutput", 0x80070005));
    device->inject_fault("START_OF_STREAM", hresult::kFail);
    // A size other than 176x144, so that open has to build a new decoder and not just flush.
    EXPECT_EQ(decoder.open(160, 112).error(), MediaError::hresult("START_OF_STREAM", hresult::kFail));
    EXPECT_FALSE(decoder.has_decoder()) << "a failed open leaves no decoder";
    EXPECT_EQ(decoder.feed(Bytes(100, 0), 2, false).error(),
              MediaError::codec_error("decoder not configured"));
    ASSERT_TRUE(decoder.open(160, 112));
    device->inject_fault("IMFTransform::ProcessMessage", hresult::kDeviceHung);
    EXPECT_EQ(decoder.flush().error(), MediaError::device_lost());
    EXPECT_TRUE(device->lost());
    // No new fault is set: the answer comes from the device's own lost state.
    EXPECT_EQ(decoder.flush().error(), MediaError::device_lost()) << "a lost device stays lost";
}

}  // namespace
}  // namespace qm::media
