// The encode thread on the real libavcodec encoders, read back by ffprobe.
#include "media/encoder/encode_thread.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/linux/cpu_device.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"

// Two leaks inside the encoder libraries, not ours to free, which the leak checker is told to pass: libx265
// 3.5 keeps some of its frame filter's buffers past x265_encoder_close (allocated in FrameFilter::init), and
// libx264 keeps the parameter strings it copied when its open refuses a picture size.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker looks this function up by name, hence the C linkage; a build without the
    // checker does not call it. Each line is one pattern, matched against the module, file and
    // function names in a leak's stack.
    return "leak:libx265.so\nleak:libx264.so\n";
}

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;

// An NV12 picture that depends only on its size and step. Each step shifts the pattern by three
// columns and one row, so the encoder has real motion to code and the same step gives the same
// bytes again.
ImageRef moving_picture(std::uint32_t width, std::uint32_t height, std::uint32_t step) {
    auto image = std::make_shared<Image>(ImageSize{width, height}, PixelFormat::Nv12, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image->plane(0) + y * image->stride(0);
        for (std::uint32_t x = 0; x < width; ++x)
            row[x] = static_cast<std::uint8_t>((x + 3 * step) ^ (y + step));
    }
    for (std::size_t y = 0; y < image->plane_rows(1); ++y) {
        std::uint8_t* row = image->plane(1) + y * image->stride(1);
        // The mask keeps chroma between 128 and 159, and the step makes it move along with the
        // luma.
        for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(128 + ((x + step) & 31));
    }
    return image;
}

// The pipeline's event channel with what the encode thread put on it.
struct RecordedEvents {
    EventChannel channel = make_event_channel();
    // Takes what is there without waiting. Call it after the thread has ended, or an event still
    // on its way could be missed.
    std::vector<PipelineEvent> taken() {
        std::vector<PipelineEvent> out;
        while (auto event = channel.receiver.try_recv()) out.push_back(std::move(*event));
        return out;
    }
};

// Returns what the command printed. A command that cannot be started gives an empty string and the
// exit status is dropped, so callers notice a failure by missing output.
std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

bool ffprobe_available() {
    return qm::testing::debian_system("command -v ffprobe > /dev/null 2>&1") == 0;
}

struct ProbedFrame {
    std::string pict_type;
    bool key{false};
    int width{0};
    int height{0};
};

// One line per frame: "pict_type,key_frame,width,height".
std::vector<ProbedFrame> probe_frames(const std::filesystem::path& file) {
    const std::string out = run_command(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "frame=pict_type,key_frame,width,height -of csv=p=0 '" +
        file.string() + "'");
    std::vector<ProbedFrame> frames;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // The last line may lack its newline; start then lands beyond the end and the loop stops.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        ProbedFrame f;
        // Room for the seven characters that %7s may store, plus the terminator.
        char type[8] = {};
        int key = 0;
        // ffprobe's order: key_frame, width, height, pict_type
        if (std::sscanf(line.c_str(), "%d,%d,%d,%7s", &key, &f.width, &f.height, type) == 4) {
            f.key = key != 0;
            f.pict_type = type;
            // Lines that do not hold all four fields are dropped, which is why the tests assert
            // the number of frames before they index the result.
            frames.push_back(f);
        }
    }
    return frames;
}

std::string probe_stream(const std::filesystem::path& file) {
    // This output style prints one name=value line per field, the form in which the tests search
    // for "level=32" and the like.
    return run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,level,"
        "has_b_frames -of default=nw=1 '" +
        file.string() + "'");
}

// Runs one encode thread at a time. start() launches it and leaves the outcome in ready_, encode()
// passes pictures through one by one, and finish() closes the input and returns the thread's
// result. write() then stores the payloads for ffprobe.
class EncodeThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ffprobe_available()) {
            // A fatal failure in SetUp keeps the test body from running, so a missing tool shows
            // as one clear message.
            GTEST_FAIL() << "ffprobe is missing (scripts/install-deps installs ffmpeg)";
        }
        // Process id and test name together keep runs at the same time, and tests in one run, in
        // separate directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("qm-encode-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void start(VideoCodec codec, std::uint32_t width, std::uint32_t height, std::uint16_t fps,
               std::uint32_t bitrate, std::shared_ptr<EncoderRegistry> registry = nullptr) {
        auto frames = rt::thread_channel<EncodedVideoFrame>(kFrameChannelCapacity);
        auto requests = rt::thread_channel<EncodeRequest>(1);
        // The thread gets this same instant, so the times that encode() measures from it share the
        // thread's origin.
        epoch_ = std::chrono::steady_clock::now();
        frames_ = std::move(frames.receiver);
        requests_ = std::move(requests.sender);
        auto started =
            launch_encode_thread(EncoderLaunch{device_, epoch_, width, height, bitrate, fps, codec,
                                               std::move(requests.receiver), sink_->channel.sink, stats_},
                                 std::move(frames.sender), std::chrono::seconds(10), std::move(registry));
        if (!started) {
            // A failed launch leaves thread_ empty and the error in ready_, the state from which
            // finish() reports it.
            ready_ = std::unexpected(started.error());
            return;
        }
        ready_ = started->control;
        thread_ = std::move(started->thread);
    }

    // Sends one picture and takes the frame that answers it.
    std::optional<EncodedVideoFrame> encode(const ImageRef& image, bool repeat = false) {
        return encode_at(image, rt::micros_since(epoch_, std::chrono::steady_clock::now()), repeat);
    }
    // Sends a picture and waits for its answer, so one picture is in flight at a time and the
    // frame channel does not fill up. Nothing comes back when the thread has ended or gives no
    // frame within ten seconds.
    std::optional<EncodedVideoFrame> encode_at(const ImageRef& image, std::uint64_t time_us, bool repeat) {
        // The request carries the picture's own size, so passing a picture of another size is how
        // a test asks for a resize.
        EncodeRequest request{image, time_us, image->width(), image->height(), repeat};
        if (!(*requests_).send(std::move(request))) return std::nullopt;
        auto frame = frames_.recv_for(std::chrono::seconds(10));
        if (!frame) return std::nullopt;
        return std::move(*frame);
    }

    // The thread's result once its input closed; a start that failed gives its error (the launch already
    // waited for the thread).
    std::expected<void, MediaError> finish() {
        // Dropping the sender closes the request channel, which tells the thread to end. It must
        // come before the join, or the thread would go on waiting for pictures until the join
        // timed out.
        requests_.reset();
        if (!thread_) return std::unexpected(ready_ ? MediaError::closed() : ready_.error());
        auto result = thread_->join_for(std::chrono::seconds(10));
        // With the handle gone, a second call returns closed() instead of joining again.
        thread_.reset();
        return result;
    }

    // The payloads are written end to end with no container, which makes a raw stream that ffprobe
    // can read. Their order in the vector is the order in the stream.
    std::filesystem::path write(const std::vector<EncodedVideoFrame>& frames, const char* name) {
        const auto file = dir_ / name;
        std::ofstream out(file, std::ios::binary);
        for (const auto& f : frames) {
            out.write(reinterpret_cast<const char*>(f.payload.data()),
                      static_cast<std::streamsize>(f.payload.size()));
        }
        return file;
    }

    // Null after a failed start, so tests assert ready_ before they use it.
    std::shared_ptr<EncoderControl> control() { return ready_.value_or(nullptr); }

    std::filesystem::path dir_;
    // The CPU adapter without a device object: the tests bring their own images. A test that wants
    // another adapter replaces this before start().
    CaptureDevice device_{nullptr, kCpuAdapterLuid, 0};
    std::shared_ptr<RecordedEvents> sink_ = std::make_shared<RecordedEvents>();
    std::shared_ptr<PipelineStats> stats_ = std::make_shared<PipelineStats>();
    rt::Instant epoch_{};
    rt::ThreadReceiver<EncodedVideoFrame> frames_;
    // Optional so that finish() can destroy the sender and thereby close the channel.
    std::optional<rt::ThreadSender<EncodeRequest>> requests_;
    std::unique_ptr<EncoderJoin> thread_;
    // Holds an error until start() succeeds, so a test that forgot to start would fail its first
    // assertion.
    EncoderReady ready_{std::unexpected(MediaError::closed())};
};

TEST_F(EncodeThreadTest, H264HighAtTheChosenLevelWithKeyFramesWhereAsked) {
    start(VideoCodec::H264, 1280, 720, 60, 4'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    // Width in the upper 16 bits and height in the lower: 1280 * 65536 + 720 = 83886800. One
    // atomic value keeps the two from being read out of step.
    EXPECT_EQ(stats_->encoder_size.load(), 1280u * 65536u + 720u);
    std::vector<EncodedVideoFrame> frames;
    for (std::uint32_t i = 0; i < 90; ++i) {
        // Set before the picture is sent, so that this very picture becomes the key frame. With
        // the first frame that makes the three counted below.
        if (i == 30 || i == 61) control()->key_frame_request.store(true);
        auto frame = encode(moving_picture(1280, 720, i));
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_EQ(frame->seq, i);
        // 1280x720 is 80 x 45 = 3600 macroblocks, or 216000 a second at 60 frames, which needs
        // level 32. Profile 100 is H.264 High.
        EXPECT_EQ(frame->level, 32);
        EXPECT_EQ(frame->profile, 100);
        frames.push_back(std::move(*frame));
    }
    // The counters and events are read after the join, when the thread can no longer change them.
    EXPECT_THAT(finish(), HoldsValue());
    EXPECT_TRUE(sink_->taken().empty());
    EXPECT_EQ(stats_->frames_encoded.load(), 90u);
    EXPECT_EQ(stats_->key_frames.load(), 3u);

    const auto file = write(frames, "out.h264");
    const std::string stream = probe_stream(file);
    EXPECT_THAT(stream, ::testing::HasSubstr("codec_name=h264"));
    EXPECT_THAT(stream, ::testing::HasSubstr("profile=High"));
    EXPECT_THAT(stream, ::testing::HasSubstr("level=32"));
    EXPECT_THAT(stream, ::testing::HasSubstr("has_b_frames=0"));
    const auto probed = probe_frames(file);
    ASSERT_EQ(probed.size(), 90u);
    for (std::size_t i = 0; i < probed.size(); ++i) {
        // The flag on the frame and the one ffprobe finds in the stream must agree, since a
        // receiver may rely on either.
        const bool expect_key = i == 0 || i == 30 || i == 61;
        EXPECT_EQ(probed[i].key, expect_key) << i;
        EXPECT_EQ(frames[i].key_frame, expect_key) << i;
        // A B frame refers to a later picture, so it would have to be held back and could not
        // answer its request at once.
        EXPECT_NE(probed[i].pict_type, "B") << i;
    }
}

TEST_F(EncodeThreadTest, AKeyFrameComesEveryTenSecondsOfFrames) {
    start(VideoCodec::H264, 320, 180, 10, 600'000);  // 10 frames a second: a key frame every 100 frames
    ASSERT_THAT(ready_, HoldsValue());
    std::vector<EncodedVideoFrame> frames;
    // Five frames past the hundredth, enough to show that the key frame comes at 100 and that none
    // follows directly after it.
    for (std::uint32_t i = 0; i < 105; ++i) {
        auto frame = encode(moving_picture(320, 180, i));
        ASSERT_TRUE(frame.has_value()) << i;
        frames.push_back(std::move(*frame));
    }
    EXPECT_THAT(finish(), HoldsValue());
    const auto probed = probe_frames(write(frames, "periodic.h264"));
    ASSERT_EQ(probed.size(), 105u);
    for (std::size_t i = 0; i < probed.size(); ++i) EXPECT_EQ(probed[i].key, i == 0 || i == 100) << i;
}

TEST_F(EncodeThreadTest, ABitrateChangeShowsInTheFrameSizesWithinASecond) {
    start(VideoCodec::H264, 640, 360, 60, 600'000);
    ASSERT_THAT(ready_, HoldsValue());
    // Encodes count pictures from number from on and returns the mean payload size. The numbers
    // run on from call to call, so the motion does not jump between the measurements.
    auto average = [&](std::uint32_t from, std::uint32_t count) {
        std::size_t bytes = 0;
        for (std::uint32_t i = from; i < from + count; ++i) {
            auto frame = encode(moving_picture(640, 360, i));
            // A lost frame makes the result 0, and a high of 0 cannot pass the comparison at the
            // end.
            if (!frame) return std::size_t{0};
            bytes += frame->payload.size();
        }
        return bytes / count;
    };
    (void)average(0, 30);  // past the first key frame
    const std::size_t low = average(30, 60);
    // From 600'000 to 6'000'000 bit/s the budget at 60 frames a second goes from 1250 to 12500
    // bytes a frame. The next 60 frames are the first second after the change, so the test asks
    // for a factor of four and not the full ten.
    control()->target_bitrate.store(6'000'000);
    control()->pending_bitrate.store(6'000'000);
    const std::size_t high = average(90, 60);
    EXPECT_THAT(finish(), HoldsValue());
    EXPECT_GT(high, low * 4) << "low " << low << " high " << high;
}

// The sizes of the stream's packets as ffprobe reads them, summed a second (fps packets) at a time, in bit/s.
std::vector<double> probe_rate_per_second(const std::filesystem::path& file, std::size_t fps) {
    const std::string out = run_command(
        "ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + file.string() + "'");
    std::vector<double> seconds;
    std::size_t start = 0;
    std::size_t in_second = 0;
    double bits = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        // Packet sizes are in bytes, the rate in bits.
        bits += 8.0 * std::stod(out.substr(start, end - start));
        start = end + 1;
        // Time is counted in packets and not taken from timestamps. Packets after the last full
        // second are left out of the result.
        if (++in_second == fps) {
            seconds.push_back(bits);
            bits = 0;
            in_second = 0;
        }
    }
    return seconds;
}

TEST_F(EncodeThreadTest, TheDeliveredRateFollowsTheRequestedOneEachSecondBeforeAndAfterAChange) {
    // Constant bitrate with a buffer of two frame periods: left to itself libx264 delivers about 8 of the
    // 10 Mbit/s asked for on this picture.
    start(VideoCodec::H264, 1280, 720, 60, 10'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    std::vector<EncodedVideoFrame> frames;
    for (std::uint32_t i = 0; i < 6 * 60; ++i) {
        // Frame 180 is the first of second 3, so the change falls on the edge of a measured second
        // and seconds 0 to 2 hold the old rate alone.
        if (i == 3 * 60) {
            control()->target_bitrate.store(6'000'000);
            control()->pending_bitrate.store(6'000'000);
        }
        auto frame = encode(moving_picture(1280, 720, i));
        ASSERT_TRUE(frame.has_value()) << i;
        frames.push_back(std::move(*frame));
    }
    EXPECT_THAT(finish(), HoldsValue());
    const auto seconds = probe_rate_per_second(write(frames, "rate.h264"), 60);
    // Also guards the loop below, which indexes a table of six entries by second.
    ASSERT_EQ(seconds.size(), 6u);
    // Second 0 holds the follower's first half second of frames, before its first correction (on two cores,
    // where libx264 runs fewer threads, that second came out 6 % short); second 3 is libx264's way from one
    // rate to the other.
    const double requested[] = {0, 10e6, 10e6, 0, 6e6, 6e6};
    for (std::size_t s = 0; s < seconds.size(); ++s) {
        // A 0 in the table marks a second that is not judged. The others may be off by 5 %, so
        // 500'000 either way at 10 Mbit/s and 300'000 at 6.
        if (requested[s] == 0) continue;
        EXPECT_NEAR(seconds[s], requested[s], requested[s] * 0.05) << "second " << s;
    }
}

TEST_F(EncodeThreadTest, AResizeReopensAndStartsWithAKeyFrameAtTheNewSize) {
    start(VideoCodec::H264, 640, 360, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    std::vector<EncodedVideoFrame> frames;
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Pictures 0 to 9 are 640x360 and 10 to 19 are 320x180, so frame 10 is the first at the
        // new size.
        const bool small = i >= 10;
        auto frame = encode(moving_picture(small ? 320 : 640, small ? 180 : 360, i));
        ASSERT_TRUE(frame.has_value()) << i;
        frames.push_back(std::move(*frame));
    }
    EXPECT_THAT(finish(), HoldsValue());
    EXPECT_EQ(frames[10].width, 320);
    EXPECT_TRUE(frames[10].key_frame);
    // Numbering runs on across the reopened encoder and does not restart at 0.
    EXPECT_EQ(frames[10].seq, 10u);
    EXPECT_EQ(stats_->reconfigurations.load(), 1u);
    EXPECT_EQ(stats_->encoder_size.load(), 320u * 65536u + 180u);
    // One event for the resize alone; opening at the first size does not announce itself.
    EXPECT_THAT(sink_->taken(),
                ::testing::ElementsAre(PipelineEvent{pipeline_event::EncoderResized{320, 180}}));
    const auto probed = probe_frames(write(frames, "resized.h264"));
    ASSERT_EQ(probed.size(), 20u);
    // Both sizes lie in one file. ffprobe can follow the change only because the new key frame
    // brings its own parameter sets.
    EXPECT_TRUE(probed[10].key);
    EXPECT_EQ(probed[10].width, 320);
    EXPECT_EQ(probed[10].height, 180);
    EXPECT_EQ(probed[9].width, 640);
}

TEST_F(EncodeThreadTest, HevcIsMainAtTheMappedLevel) {
    start(VideoCodec::Hevc, 640, 360, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    std::vector<EncodedVideoFrame> frames;
    for (std::uint32_t i = 0; i < 15; ++i) {
        auto frame = encode(moving_picture(640, 360, i));
        ASSERT_TRUE(frame.has_value()) << i;
        // HEVC levels are coded as thirty times the level number, so 63 is level 2.1.
        EXPECT_EQ(frame->level, 63);
        frames.push_back(std::move(*frame));
    }
    EXPECT_THAT(finish(), HoldsValue());
    const auto file = write(frames, "out.hevc");
    const std::string stream = probe_stream(file);
    EXPECT_THAT(stream, ::testing::HasSubstr("codec_name=hevc"));
    EXPECT_THAT(stream, ::testing::HasSubstr("profile=Main"));
    EXPECT_THAT(stream, ::testing::HasSubstr("level=63"));
    EXPECT_EQ(probe_frames(file).size(), 15u);
}

TEST_F(EncodeThreadTest, Av1AnswersEachPictureAtOnce) {
    start(VideoCodec::Av1, 320, 180, 30, 600'000);
    ASSERT_THAT(ready_, HoldsValue());
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto frame = encode(moving_picture(320, 180, i));
        // encode() sends the next picture only after the frame for this one. An encoder that
        // collected pictures before answering would run into the ten-second wait and fail here.
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_EQ(frame->key_frame, i == 0) << i;
    }
    EXPECT_THAT(finish(), HoldsValue());
}

TEST_F(EncodeThreadTest, StartFailuresAnswerOnTheReadyChannelWithoutAnEvent) {
    // 70000 does not fit into 16 bits; cut down it would become 4464, a believable even width. The
    // range check therefore has to come before the size is narrowed.
    start(VideoCodec::H264, 70000, 720, 60, 1'000'000);
    EXPECT_THAT(ready_, HoldsError(MediaError::invalid_config("video size out of range")));
    EXPECT_THAT(finish(), HoldsError(MediaError::invalid_config("video size out of range")));
    // The caller already has the error from the launch, so the event channel stays silent.
    EXPECT_TRUE(sink_->taken().empty());
}

// Sizes that a level allows but the encoder library does not take.
TEST_F(EncodeThreadTest, SizesTheEncoderRefusesFailItsOpen) {
    const auto refused = MediaError::hresult("SetInputType", hresult::kInvalidMediaType);
    // 16880 is 1055 macroblocks, the widest the level table accepts, so this size gets past the
    // settings check and fails in libx264 itself. The HEVC picture fails for being too small.
    for (auto [codec, width, height] :
         {std::tuple{VideoCodec::H264, 16880u, 16u}, std::tuple{VideoCodec::Hevc, 8u, 8u}}) {
        // Starting again on the same fixture works because a failed start leaves no thread behind
        // and finish() has dropped the old sender.
        start(codec, width, height, 30, 1'000'000);
        EXPECT_THAT(ready_, HoldsError(refused)) << width << "x" << height;
        EXPECT_THAT(finish(), HoldsError(refused));
    }
    EXPECT_TRUE(sink_->taken().empty());

    // Mid-stream, the resize fails and the thread ends with the error as its event.
    start(VideoCodec::H264, 320, 180, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    ASSERT_TRUE(encode(moving_picture(320, 180, 0)).has_value());
    // No frame comes because the thread ends on this request. The error then shows up twice, as
    // the join result and as an event, since there is no launch left to report it.
    EXPECT_FALSE(encode(moving_picture(16880, 16, 1)).has_value());
    EXPECT_THAT(finish(), HoldsError(refused));
    EXPECT_THAT(sink_->taken(),
                ::testing::ElementsAre(PipelineEvent{pipeline_event::EncoderFailed{refused}}));
}

TEST_F(EncodeThreadTest, ARenderNodeAdapterHasNoEncoderHere) {
    // Has to happen before start(), which copies device_ into the launch. The refusal arrives like
    // other start failures, through ready_ and again from finish().
    device_ = CaptureDevice{nullptr, 0x1000'0080, 0x8086};
    start(VideoCodec::H264, 1280, 720, 60, 1'000'000);
    EXPECT_THAT(ready_, HoldsError(MediaError::no_hardware_encoder(VideoCodec::H264)));
    EXPECT_THAT(finish(), HoldsError(MediaError::no_hardware_encoder(VideoCodec::H264)));
}

TEST_F(EncodeThreadTest, AFullFrameChannelSkipsRequestsBeforeEncoding) {
    start(VideoCodec::H264, 320, 180, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    // Nothing takes frames out during this loop, so the frame channel fills: two of the five
    // requests are encoded and the other three are counted as skipped.
    for (std::uint32_t i = 0; i < 5; ++i) {
        EncodeRequest request{moving_picture(320, 180, i), 0, 320, 180, false};
        ASSERT_TRUE((*requests_).send(std::move(request)).has_value());
    }
    EXPECT_THAT(finish(), HoldsValue());  // the last request is still handled before the end
    EXPECT_EQ(stats_->frames_encoded.load(), 2u);
    EXPECT_EQ(stats_->encoder_skipped.load(), 3u);
    // Frames already queued can still be taken after the thread that sent them has ended.
    auto first = frames_.try_recv();
    auto second = frames_.try_recv();
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Numbers 0 and 1 without a gap: a skipped request uses up no frame number.
    EXPECT_EQ(first->seq, 0u);
    EXPECT_EQ(second->seq, 1u);
}

// A repeat carries the time it was sent, the fresh picture after it the time it was captured, which can be
// earlier: frames leave with capture times that never fall, as a viewer demands of rising frame numbers.
TEST_F(EncodeThreadTest, CaptureTimesNeverFallFromOneFrameToTheNext) {
    start(VideoCodec::H264, 320, 180, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    const struct {
        std::uint64_t time_us;
        bool repeat;
        std::uint64_t capture_us;
    } rows[] = {{10'000, false, 10'000}, {40'000, true, 40'000}, {38'500, false, 40'000}, {70'000, false, 70'000}};
    std::uint32_t i = 0;
    for (const auto& row : rows) {
        // The third row is the one that matters: captured at 38'500 after a repeat sent at 40'000,
        // it is lifted to 40'000. The row after it, at 70'000, passes unchanged, so the correction
        // does not carry over.
        auto frame = encode_at(moving_picture(320, 180, i++), row.time_us, row.repeat);
        ASSERT_TRUE(frame.has_value()) << row.time_us;
        EXPECT_EQ(frame->capture_us, row.capture_us) << "the request of " << row.time_us;
    }
    EXPECT_THAT(finish(), HoldsValue());
}

TEST_F(EncodeThreadTest, AnOddSizeMidStreamEndsWithAnErrorEvent) {
    start(VideoCodec::H264, 320, 180, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    ASSERT_TRUE(encode(moving_picture(320, 180, 0)).has_value());
    // The new size goes through the same check as a first start, so an odd width gives the
    // settings error and not one from the encoder library.
    EXPECT_FALSE(encode(moving_picture(321, 180, 1)).has_value());
    const auto error = MediaError::invalid_config("video size must be non-zero and even");
    EXPECT_THAT(finish(), HoldsError(error));
    EXPECT_THAT(sink_->taken(), ::testing::ElementsAre(PipelineEvent{pipeline_event::EncoderFailed{error}}));
}

TEST_F(EncodeThreadTest, AGoneFrameReceiverEndsWithClosedAndNoEvent) {
    start(VideoCodec::H264, 320, 180, 30, 1'000'000);
    ASSERT_THAT(ready_, HoldsValue());
    // Closed before the request is sent, so the thread meets the missing receiver when it handles
    // its first picture.
    frames_.close();
    EncodeRequest request{moving_picture(320, 180, 0), 0, 320, 180, false};
    ASSERT_TRUE((*requests_).send(std::move(request)).has_value());
    // Joins directly and not through finish(), so the request channel is still open: the thread
    // must end by itself because of the lost receiver.
    EXPECT_THAT(thread_->join_for(std::chrono::seconds(10)), HoldsError(MediaError::closed()));
    EXPECT_TRUE(sink_->taken().empty());
}

}  // namespace
}  // namespace qm::media
