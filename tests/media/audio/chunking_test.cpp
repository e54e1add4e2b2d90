// Conversion, resampling, chunking, the silence filler, gain and packet times: everything between a captured
// packet and the encoder, checked without any sound server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "media/audio/chunk_assembler.hpp"
#include "media/audio/gain.hpp"
#include "media/audio/pts_smoother.hpp"
#include "media/audio/sample_conversion.hpp"
#include "media/audio/support/recording_sink.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using testing::RecordingSink;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// Copies the samples bit for bit into the raw form in which a captured packet arrives, so a float
// comes back from the conversion unchanged.
template <class Sample>
std::vector<std::byte> as_bytes(const std::vector<Sample>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(Sample));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Interleaved frames whose left sample is its index and right sample minus its index (scaled small).
std::vector<float> numbered_stereo(std::size_t frames) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        // The two sides differ in sign and each frame in size, so swapped channels or a shifted
        // frame would show up in a comparison.
        out.push_back(static_cast<float>(i) * 1e-4f);
        out.push_back(-static_cast<float>(i) * 1e-4f);
    }
    return out;
}

TEST(SampleConversion, FullChunkAt48kHzKeepsSamplesAndTime) {
    ConversionState state({48'000, 2, SampleKind::Float32});
    ChunkAssembler assembler(0);
    RecordingSink sink;
    auto input = numbered_stereo(480);
    auto bytes = as_bytes(input);
    ASSERT_THAT(push_captured_packet(state, bytes.data(), 480, 70'000, assembler, sink), HoldsValue());
    ASSERT_EQ(sink.chunks.size(), 1u);
    EXPECT_EQ(sink.chunks[0].time_us, 70'000u);
    EXPECT_THAT(sink.chunks[0].samples, ElementsAreArray(input));
    EXPECT_EQ(assembler.fill(), 0u);
    // 480 frames are 3 staged blocks of 128 frames (2,666 µs each, truncated) and 96 frames (2,000 µs).
    EXPECT_EQ(assembler.next_expected_us(), 70'000u + 3 * 2'666 + 2'000);
}

TEST(SampleConversion, ChannelShapes) {
    struct Case {
        const char* name;
        AudioStreamFormat format;
        // A single interleaved frame, repeated 480 times below to fill exactly one chunk.
        std::vector<std::byte> frame;
        float left, right;
    };
    const std::vector<Case> cases = {
        {"mono int16 is copied to both sides", {48'000, 1, SampleKind::Int16}, as_bytes(std::vector<std::int16_t>{16'384}), 0.5f, 0.5f},
        {"stereo int16 scales by 1/32768", {48'000, 2, SampleKind::Int16}, as_bytes(std::vector<std::int16_t>{-32'768, 8'192}), -1.0f, 0.25f},
        {"six float channels keep the first two", {48'000, 6, SampleKind::Float32}, as_bytes(std::vector<float>{0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f}), 0.1f, 0.2f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionState state(c.format);
        ChunkAssembler assembler(0);
        RecordingSink sink;
        std::vector<std::byte> packet;
        for (int i = 0; i < 480; ++i) packet.insert(packet.end(), c.frame.begin(), c.frame.end());
        ASSERT_THAT(push_captured_packet(state, packet.data(), 480, 0, assembler, sink), HoldsValue());
        ASSERT_EQ(sink.chunks.size(), 1u);
        EXPECT_THAT(sink.chunks[0].samples[0], FloatEq(c.left));
        EXPECT_THAT(sink.chunks[0].samples[1], FloatEq(c.right));
        // Samples 958 and 959 are the last frame, number 479. Checking both ends shows that the
        // step from frame to frame fits the channel count.
        EXPECT_THAT(sink.chunks[0].samples[958], FloatEq(c.left));
        EXPECT_THAT(sink.chunks[0].samples[959], FloatEq(c.right));
    }
}

TEST(SampleConversion, ResamplesRatesOtherThan48kHz) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t frames;  // 10 ms of input
    };
    // The frame counts are 10 ms at each rate, which should give 480 frames at 48 kHz. The rates
    // cover both directions, from 8 kHz raised six times to 384 kHz lowered eight times.
    for (Case c : {Case{44'100, 441}, Case{8'000, 80}, Case{96'000, 960}, Case{384'000, 3'840}}) {
        SCOPED_TRACE(c.rate);
        ConversionState state({c.rate, 2, SampleKind::Float32});
        ChunkAssembler assembler(0);
        RecordingSink sink;
        std::vector<float> input(static_cast<std::size_t>(c.frames) * 2, 0.25f);
        auto bytes = as_bytes(input);
        ASSERT_THAT(push_captured_packet(state, bytes.data(), c.frames, 0, assembler, sink), HoldsValue());
        // The fill counts samples, so it is halved to get frames. A last chunk that is one frame
        // short stays in the assembler and has to be counted too.
        const std::size_t frames_out = sink.chunks.size() * kChunkFrames + assembler.fill() / 2;
        EXPECT_NEAR(static_cast<double>(frames_out), 480.0, 1.0);
    }
}

// The resampler's position and previous frame carry over: a stream cut into odd packets gives the same
// samples as one packet, and the samples interpolate between input frames.
TEST(SampleConversion, ResamplerStateCarriesAcrossPackets) {
    const AudioStreamFormat format{44'100, 2, SampleKind::Float32};
    std::vector<float> input;
    // 4,410 frames are 100 ms of a 1 kHz sine. The right side is the negated left, so the two can
    // be checked against each other in the output.
    for (int i = 0; i < 4'410; ++i) {
        const float v = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1'000.0 * i / 44'100.0));
        input.push_back(v);
        input.push_back(-v);
    }
    auto bytes = as_bytes(input);

    ConversionState whole_state(format);
    ChunkAssembler whole_assembler(0);
    RecordingSink whole;
    ASSERT_THAT(push_captured_packet(whole_state, bytes.data(), 4'410, 0, whole_assembler, whole), HoldsValue());

    ConversionState split_state(format);
    ChunkAssembler split_assembler(0);
    RecordingSink split;
    std::uint32_t done = 0;
    // The pieces add up to 4,410 frames. The first holds a single frame, so interpolation has to
    // reach back into an earlier packet.
    for (std::uint32_t piece : {1u, 7u, 441u, 333u, 1'000u, 2'628u}) {
        ASSERT_THAT(push_captured_packet(split_state, bytes.data() + done * format.frame_bytes(), piece,
                                         done * 1'000'000ull / 44'100, split_assembler, split),
                    HoldsValue());
        done += piece;
    }
    ASSERT_EQ(done, 4'410u);
    ASSERT_EQ(whole.chunks.size(), 10u);  // 100 ms
    // The comparison is exact, without a tolerance: a position that was rounded or restarted at a
    // packet border would already fail here.
    EXPECT_EQ(split.samples(), whole.samples());

    // Output frame k lies at input position k × 44100/48000; check it against the sine directly.
    const auto out = whole.samples();
    for (std::size_t k : {100u, 1'234u, 4'700u}) {
        // For k = 100 this gives 91.875 - 1 = 90.875, a point between input frames 90 and 91. A
        // slip of one frame there would move the sine by about 0.13, well outside the tolerance of
        // 0.02.
        const double at = static_cast<double>(k) * 44'100.0 / 48'000.0 - 1.0;  // the resampler lags one frame
        const double expected = std::sin(2.0 * std::numbers::pi * 1'000.0 * at / 44'100.0);
        EXPECT_NEAR(out[2 * k], expected, 0.02) << k;
        EXPECT_FLOAT_EQ(out[2 * k + 1], -out[2 * k]);
    }
}

TEST(ChunkAssembler, ChunkTimeIsThatOfItsFirstSample) {
    ChunkAssembler assembler(0);
    RecordingSink sink;
    std::vector<float> samples(600, 0.0f);  // 300 frames
    ASSERT_THAT(assembler.push_samples(samples, 1'000'000, sink), HoldsValue());
    EXPECT_TRUE(sink.chunks.empty());
    // The second push completes the first chunk (begun at 1 s) and starts a new one 180 frames in.
    std::vector<float> more(1'000, 0.0f);  // 500 frames
    ASSERT_THAT(assembler.push_samples(more, 2'000'000, sink), HoldsValue());
    ASSERT_EQ(sink.chunks.size(), 1u);
    EXPECT_EQ(sink.chunks[0].time_us, 1'000'000u);
    // 180 of the 500 frames complete the first chunk and 320 remain, which are 640 samples. The
    // new chunk therefore begins 180 frames, or 3,750 µs, after the time of the second push.
    EXPECT_EQ(assembler.fill(), 640u);
    EXPECT_EQ(assembler.chunk_time_us(), 2'000'000u + 180u * 1'000'000 / 48'000);
}

TEST(ChunkAssembler, StopsAtTheFirstEncoderError) {
    ChunkAssembler assembler(0);
    RecordingSink sink;
    // The index counts from 0, so the first chunk is recorded and the second is refused.
    sink.fail_at = 1;
    std::vector<float> samples(kChunkSamples * 3, 0.0f);
    EXPECT_THAT(assembler.push_samples(samples, 0, sink), HoldsError());
    EXPECT_EQ(sink.chunks.size(), 1u);
    EXPECT_EQ(assembler.fill(), 0u);  // the third chunk was never begun
}

TEST(SilentPacket, PushesZerosAndAdvancesTheExpectedTime) {
    ChunkAssembler assembler(0);
    RecordingSink sink;
    // 1,000 frames are two chunks and 40 frames over, hence the fill of 80 samples.
    ASSERT_THAT(push_silent_packet(1'000, 50'000, assembler, sink), HoldsValue());
    ASSERT_EQ(sink.chunks.size(), 2u);
    EXPECT_EQ(sink.chunks[0].time_us, 50'000u);
    EXPECT_EQ(sink.chunks[1].time_us, 60'000u);
    for (float s : sink.samples()) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(assembler.fill(), 80u);
    // 1,000 frames last 20,833 µs. Silence is not timed in the truncated 128-frame blocks used for
    // captured samples, which would give 20,828.
    EXPECT_EQ(assembler.next_expected_us(), 50'000u + 20'000 + 833);
}

// Nothing is added until the timeline is 50 ms behind the clock. From there the count is (behind -
// 50,000) / 10,000 + 1, limited to 8 in one call.
TEST(SilenceFiller, KeepsTheTimelineNearTheClock) {
    struct Case {
        std::uint64_t next_expected;
        std::uint64_t now;
        std::size_t chunks;
    };
    const std::vector<Case> cases = {
        {100'000, 50'000, 0},     // the clock is behind the timeline
        {100'000, 149'999, 0},    // 49.999 ms behind: not yet
        {100'000, 150'000, 1},    // exactly 50 ms
        {100'000, 169'999, 2},    // (69,999 - 50,000) / 10,000 + 1
        {100'000, 300'000, 8},    // 200 ms of nothing: at most 8 chunks per wake
        {0, std::numeric_limits<std::uint64_t>::max(), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        ChunkAssembler assembler(c.next_expected);
        RecordingSink sink;
        ASSERT_THAT(fill_silence_gap(assembler, c.now, sink), HoldsValue());
        ASSERT_EQ(sink.chunks.size(), c.chunks);
        for (std::size_t k = 0; k < c.chunks; ++k) EXPECT_EQ(sink.chunks[k].time_us, c.next_expected + k * 10'000);
        // The expected time moves only by what was pushed. In the case of 200 ms, 8 chunks cover
        // 80 ms and the other 120 ms are left to later calls.
        EXPECT_EQ(assembler.next_expected_us(), c.next_expected + c.chunks * 10'000);
    }
}

TEST(SilenceFiller, FirstCompletesAPartlyFilledChunk) {
    ChunkAssembler assembler(0);
    RecordingSink sink;
    std::vector<float> half(480, 0.5f);
    ASSERT_THAT(assembler.push_samples(half, 0, sink), HoldsValue());
    // 480 samples are 240 frames, or 5,000 µs, so the timeline is set to where the pushed half
    // ends. With the clock at 55,000 it is exactly 50 ms behind, and one chunk of silence is due.
    assembler.set_next_expected_us(5'000);
    ASSERT_THAT(fill_silence_gap(assembler, 55'000, sink), HoldsValue());
    ASSERT_EQ(sink.chunks.size(), 1u);
    EXPECT_EQ(sink.chunks[0].time_us, 0u);
    EXPECT_EQ(sink.chunks[0].samples[479], 0.5f);
    EXPECT_EQ(sink.chunks[0].samples[480], 0.0f);
    // Of the 480 silent frames, 240 complete the chunk begun with sound, which keeps its time of
    // 0. The other 240 frames, 480 samples, begin the next chunk.
    EXPECT_EQ(assembler.fill(), 480u);
}

TEST(Gain, FactorsRampsAndLimits) {
    EXPECT_EQ(gain_factor(250), 1.0f);
    EXPECT_EQ(gain_factor(100), 1.0f);
    EXPECT_EQ(gain_factor(50), 0.5f);
    EXPECT_EQ(gain_factor(0), 0.0f);

    std::array<float, kChunkSamples> chunk;
    chunk.fill(0.8f);
    // The factor moves in a straight line over the 480 frames and is already one step along at the
    // first. Frame 240 gets 1 - 0.5 × 240 / 480 = 0.75, and the last gets 0.5, so a following
    // chunk that starts from 0.5 joins without a jump.
    apply_gain(chunk, 1.0f, 0.5f);
    EXPECT_FLOAT_EQ(chunk[0], 0.8f * (1.0f - 0.5f / 480));        // frame 1
    EXPECT_FLOAT_EQ(chunk[1], chunk[0]);                          // both samples of a frame
    EXPECT_FLOAT_EQ(chunk[2 * 239], 0.8f * (1.0f - 0.5f * 240 / 480));
    EXPECT_EQ(chunk[958], 0.8f * 0.5f);                           // the last frame is exactly the target
    for (std::size_t i = 2; i < kChunkSamples; i += 2) ASSERT_LT(chunk[i], chunk[i - 2]);

    chunk.fill(0.8f);
    apply_gain(chunk, 0.5f, 0.5f);
    for (float s : chunk) ASSERT_EQ(s, 0.4f);

    // Limiting applies even at a steady factor of 1. Finite samples are held within -1 to 1, while
    // NaN and infinity become 0 and not full scale.
    chunk.fill(0.0f);
    chunk[0] = 1.5f;
    chunk[1] = -3.0f;
    chunk[2] = std::numeric_limits<float>::quiet_NaN();
    chunk[3] = std::numeric_limits<float>::infinity();
    chunk[4] = -0.25f;
    apply_gain(chunk, 1.0f, 1.0f);
    EXPECT_EQ(chunk[0], 1.0f);
    EXPECT_EQ(chunk[1], -1.0f);
    EXPECT_EQ(chunk[2], 0.0f);
    EXPECT_EQ(chunk[3], 0.0f);
    EXPECT_EQ(chunk[4], -0.25f);
}

// The first time is taken as it is, and after that the grid runs 10 ms on from the last result. A
// chunk more than 5 ms early pulls the grid back by 1 ms, whatever the distance. Lateness of 6 ms
// or more moves nothing at first, and the third such chunk in a row makes the result jump to the
// chunk's own time.
TEST(PtsSmoother, FollowsTheChunkTimesAsDescribed) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> chunk_times;
        std::vector<std::uint64_t> pts;
    };
    // In the jump case the grid stands at 10,000, 20,000 and 30,000 while the chunks come 6, 12
    // and 18 ms late, so the third takes 48,000. After a pull back to 109,000 the next grid point
    // is 119,000; a chunk at 112,000 is 7 ms early and gives 118,000. Near the largest value the
    // 10 ms step stops there instead of wrapping to a small time.
    const std::vector<Case> cases = {
        {"on time", {0, 10'000, 20'000}, {0, 10'000, 20'000}},
        {"3 ms late stays on the grid", {0, 13'000}, {0, 10'000}},
        {"late three times in a row jumps", {0, 16'000, 32'000, 48'000}, {0, 10'000, 20'000, 48'000}},
        {"late twice then on time", {0, 16'000, 32'000, 30'000}, {0, 10'000, 20'000, 30'000}},
        {"6 ms early pulls back 1 ms", {100'000, 104'000}, {100'000, 109'000}},
        {"30 ms early pulls back 1 ms only", {100'000, 80'000}, {100'000, 109'000}},
        {"exactly 5 ms early stays", {100'000, 105'000}, {100'000, 110'000}},
        {"never before the chunk time", {100'000, 104'000, 112'000}, {100'000, 109'000, 118'000}},
        {"saturates at the end of time",
         {std::numeric_limits<std::uint64_t>::max() - 5'000, std::numeric_limits<std::uint64_t>::max()},
         {std::numeric_limits<std::uint64_t>::max() - 5'000, std::numeric_limits<std::uint64_t>::max()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The smoother carries its grid and its run of late chunks from call to call, so each case
        // needs a new one.
        PtsSmoother smoother;
        std::vector<std::uint64_t> got;
        for (auto t : c.chunk_times) got.push_back(smoother.next(t));
        EXPECT_EQ(got, c.pts);
    }
}

}  // namespace
}  // namespace qm::media
