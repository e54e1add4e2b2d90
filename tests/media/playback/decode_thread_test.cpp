// The decoder thread end to end on libx264 clips: pictures out with their times, the format check, the
// sequence rule, size changes, decoder failures, the drop reports, a presenter that takes nothing, new
// devices and device loss.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "media/playback/support/decoder_fixture.hpp"

namespace qm::media {
namespace {

using testing::Bytes;
using testing::DecoderHarness;

// Plays both neighbours of the decoder thread through a DecoderHarness: submit feeds units with a
// sequence number and a time in microseconds, next_picture takes pictures out as the presenter
// would. Events, commands and the shared counters are read once the thread has ended, or after a
// bounded wait where it keeps running. Several tests take one good picture first, so that the gap,
// fault or size change that follows meets a decoder already at work. Clip "small" alone differs in
// size from kFormat, which makes it the tool for size changes.
constexpr StreamFormat kFormat{176, 144, 30, VideoCodec::H264, 100, 31};

// One clip per name for the whole program: made by ffmpeg the first time it is asked for.
const std::vector<Bytes>& clip_units(const std::string& name) {
    // A map keeps its entries in place when others are added, so a reference returned earlier
    // stays valid. Tests hold two clips at once and depend on that.
    static std::map<std::string, std::vector<Bytes>> clips;
    static testing::TempFolder folder;
    // With -g 1 each picture is an IDR picture that can start decoding by itself; with -g 100 the
    // eight pictures of "p" hang on the first. No B pictures (-bf 0), so pictures come out in the
    // order they went in.
    static const std::map<std::string, std::pair<std::string, std::string>> recipes = {
        {"p", {"176x144", "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 100"}},
        {"idr", {"176x144", "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 1"}},
        {"small", {"160x112", "-c:v libx264 -preset veryfast -profile:v high -bf 0 -g 1"}},
    };
    auto found = clips.find(name);
    if (found != clips.end()) return found->second;
    // at() throws for a name without a recipe, so a misspelt name fails the test instead of giving
    // an empty clip.
    const auto& [size, options] = recipes.at(name);
    // Eight pictures for "p", because the decode time is published at the 8th; the tests use
    // indexes 0 to 2 of the other clips.
    const int frames = name == "p" ? 8 : 3;
    const Bytes stream = testing::make_h264_clip(folder.path() / (name + ".h264"), size, frames, options);
    return clips.emplace(name, testing::split_access_units(stream)).first->second;
}

std::size_t count_kind(const std::vector<DecoderEvent>& events, DecoderEventKind kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const DecoderEvent& e) { return e.kind == kind; }));
}

TEST(DecodeThreadTest, DecodesAClipWithItsTimes) {
    const auto& units = clip_units("p");
    DecoderHarness h(kFormat);
    h.start();
    // Steps of 33,333 us are 30 pictures a second: unit 2 carries 67,666. The offset of 1,000
    // keeps the first time from being zero, so a lost time shows at picture 0 already.
    for (std::uint32_t i = 0; i < units.size(); ++i) h.submit(units[i], i, 1'000 + i * 33'333);
    for (std::uint32_t i = 0; i < units.size(); ++i) {
        auto picture = h.next_picture();
        ASSERT_TRUE(picture) << i;
        EXPECT_EQ(picture->media_time_us, 1'000 + i * 33'333);
        EXPECT_EQ(picture->width(), 176);
        EXPECT_EQ(picture->height(), 144);
        EXPECT_EQ(picture->generation, 1u);
        EXPECT_EQ(picture->image.width, 176);
    }
    // Closing the queue is the ordinary end. Waiting for it before reading the events means the
    // thread can add nothing afterwards.
    h.close_queue();
    ASSERT_TRUE(h.wait_ended());
    EXPECT_TRUE(h.events().empty()) << "an end without error reports nothing";
    EXPECT_TRUE(h.commands().empty());
    EXPECT_GT(h.shared->decode_p95_us.load(), 0u) << "published at the 8th picture";
    EXPECT_EQ(h.shared->rejected.load(), 0u);
}

TEST(DecodeThreadTest, FormatsWithoutAChecker) {
    struct Case {
        StreamFormat format;
        bool video;
        MediaError error;
    };
    // Each of the first three formats differs from the accepted one below the loop in a single
    // field: level 14, codec Hevc, width 8. The fourth is that very format on a device without
    // video support.
    const std::vector<Case> cases = {
        {{1280, 720, 60, VideoCodec::H264, 77, 14},
         true,
         MediaError::invalid_config("stream format has no bitstream checker")},
        {{1280, 720, 60, VideoCodec::Hevc, 77, 31},
         true,
         MediaError::invalid_config("stream format has no bitstream checker")},
        {{8, 720, 60, VideoCodec::H264, 77, 31},
         true,
         MediaError::invalid_config("stream format has no bitstream checker")},
        {{1280, 720, 60, VideoCodec::H264, 77, 31},
         false,
         MediaError::not_supported("D3D11 device without video support")},
    };
    for (const Case& c : cases) {
        DecoderHarness h(c.format, testing::make_playback_device(1, c.video));
        h.start();
        ASSERT_TRUE(h.wait_ended());
        const auto events = h.events();
        // A failure gives two events, the error and then the end, but the presenter gets a single
        // command, the end.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, DecoderEventKind::Failed);
        EXPECT_EQ(*events[0].error, c.error);
        EXPECT_EQ(events[1].kind, DecoderEventKind::Ended);
        const auto commands = h.commands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].kind, DecoderCommandKind::Ended);
        EXPECT_EQ(commands[0].tile, 3u);
    }
    // Main, level 3.1, 1280x720 builds a decode state and waits for units.
    DecoderHarness h({1280, 720, 60, VideoCodec::H264, 77, 31});
    h.start();
    // No unit is sent, so a clean end here shows that the format alone was accepted.
    h.close_queue();
    ASSERT_TRUE(h.wait_ended());
    EXPECT_TRUE(h.events().empty());
}

TEST(DecodeThreadTest, DecoderThatFailsToOpen) {
    auto device = testing::make_playback_device(1);
    // Set before start, because the decoder is opened on the thread and the fault has to be in
    // place by then.
    device->inject_fault("BEGIN_STREAMING", hresult::kFail);
    DecoderHarness h(kFormat, device);
    h.start();
    ASSERT_TRUE(h.wait_ended());
    const auto events = h.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events[0].error, MediaError::hresult("BEGIN_STREAMING", hresult::kFail));
}

TEST(DecodeThreadTest, SequenceGapWaitsForAnIdrPicture) {
    const auto& p = clip_units("p");
    const auto& idr = clip_units("idr");
    DecoderHarness h(kFormat);
    h.start();
    // Numbering may begin anywhere: 7 is taken as the first number. Waiting for its picture makes
    // sure the gap comes after a good start.
    h.submit(p[0], 7, 0);
    ASSERT_TRUE(h.next_picture());
    h.submit(p[1], 9, 33'333);  // 8 is missing: a P picture cannot be decoded
    h.submit(idr[1], 10, 66'666);
    auto picture = h.next_picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->media_time_us, 66'666u) << "the P picture after the gap was skipped";
    // Units skipped while waiting for an IDR picture are not counted as rejected.
    EXPECT_EQ(h.shared->rejected.load(), 0u);
}

TEST(DecodeThreadTest, SizeChangesWithinTenSeconds) {
    const auto& big = clip_units("idr");
    const auto& small = clip_units("small");
    for (const bool fifth_late : {false, true}) {
        DecoderHarness h(kFormat);
        h.start();
        std::uint32_t seq = 0;
        h.submit(big[0], seq++, 0);  // the announced size: never counted
        ASSERT_TRUE(h.next_picture());
        for (int change = 1; change <= 5; ++change) {
            // The fifth change comes at 5 s, the fifth within ten seconds, or at 11 s, when the
            // first one, at 1 s, is already ten seconds old and no longer counts.
            const std::uint64_t at = change == 5 && fifth_late ? 11'000'000 : change * 1'000'000ull;
            h.submit(change % 2 ? small[0] : big[0], seq++, at);
            // The fifth change in time ends the decoder, so there is no picture to wait for.
            if (change == 5 && !fifth_late) break;
            auto picture = h.next_picture();
            ASSERT_TRUE(picture) << change;
            EXPECT_EQ(picture->width(), change % 2 ? 160 : 176);
        }
        if (fifth_late) {
            h.close_queue();
            ASSERT_TRUE(h.wait_ended());
            EXPECT_TRUE(h.events().empty());
        } else {
            ASSERT_TRUE(h.wait_ended());
            const auto events = h.events();
            ASSERT_EQ(count_kind(events, DecoderEventKind::Failed), 1u);
            EXPECT_EQ(*events[0].error, MediaError::codec_error("decoder recreated too often"));
        }
    }
}

TEST(DecodeThreadTest, FailuresFlushTwiceThenReset) {
    const auto& idr = clip_units("idr");
    for (const int failures : {2, 3}) {
        DecoderHarness h(kFormat);
        h.start();
        std::uint32_t seq = 0;
        h.submit(idr[0], seq++, 0);
        ASSERT_TRUE(h.next_picture());
        for (int i = 0; i < failures; ++i) {
            // Set before the unit is sent, since the thread may take the unit at once. Each fault
            // costs one unit.
            h.device->inject_fault("IMFTransform::ProcessInput", hresult::kFail);
            h.submit(idr[1], seq++, 40'000 + i * 10'000);
        }
        // An IDR picture without its parameter sets: decodable after flushes, refused after the reset.
        h.submit(testing::without_parameter_sets(idr[2]), seq++, 100'000);
        h.submit(idr[0], seq++, 133'000);
        auto picture = h.next_picture();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->media_time_us, failures == 2 ? 100'000u : 133'000u) << failures;
        // Three failures drop three units, and the refused IDR picture is a fourth: it counts both
        // as dropped and as rejected.
        EXPECT_EQ(h.shared->dropped.load(), static_cast<std::uint64_t>(failures + (failures == 3 ? 1 : 0)));
        EXPECT_EQ(h.shared->rejected.load(), failures == 3 ? 1u : 0u);
    }
}

TEST(DecodeThreadTest, RejectedUnitsAreReportedAtMostEvery250ms) {
    DecoderHarness h(kFormat);
    h.start();
    const Bytes broken{0, 0, 1, 0x80};  // forbidden bit
    // The 40 units are sent at once but lie 10 ms apart in their own times, 0 to 390 ms, and the
    // report interval follows those times, not the clock.
    for (std::uint32_t i = 0; i < 40; ++i) h.submit(broken, i, i * 10'000ull);
    ASSERT_TRUE(h.wait_events([](const auto& events) { return events.size() >= 3; }));
    // The third event belongs to the unit at 300 ms, so up to nine units may still be unchecked
    // when it arrives.
    for (int i = 0; i < 200 && h.shared->rejected.load() < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(h.shared->rejected.load(), 40u);
    const auto events = h.events();
    std::vector<std::uint64_t> counts;
    for (const auto& e : events) counts.push_back(e.count);
    // 1 at 0 ms, 25 at 250 ms, then only a notice (0) at 300 ms; the 14 after 250 ms wait for the next
    // report.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 25, 0}));
}

TEST(DecodeThreadTest, APresenterThatTakesNothing) {
    const auto& idr = clip_units("idr");
    DecoderHarness h(kFormat);
    h.start();
    for (std::uint32_t i = 0; i < 3; ++i) h.submit(idr[i], i, i * 33'333ull);
    // The first picture fills the channel; the second waits in the thread, which keeps waking the presenter.
    for (int i = 0; i < 2000 && h.wake_signal->count.load() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(h.wake_signal->count.load(), 4u);
    EXPECT_EQ(h.control->busy_since.load(), 0u) << "waiting for the presenter is not busy";
    // The thread is still stuck on the full channel here, so ending within a second shows that
    // this wait looks at the stop flag.
    h.control->stop.store(true);
    EXPECT_TRUE(h.wait_ended(std::chrono::milliseconds(1000)));
    EXPECT_TRUE(h.events().empty()) << "a stopped decoder reports nothing";
}

TEST(DecodeThreadTest, NewDeviceAndDeviceLoss) {
    const auto& idr = clip_units("idr");
    DecoderHarness h(kFormat);
    h.start();
    std::uint32_t seq = 0;
    // Counted before the device is lost, so that the last check can tell a kept total from one
    // started again at zero.
    h.submit({0, 0, 1, 0x80}, seq++, 0);  // one rejected unit on the first device
    h.submit(idr[0], seq++, 10'000);
    ASSERT_EQ(h.next_picture()->generation, 1u);

    // Lost while decoding: the presenter is asked for a new device; nothing decodes meanwhile.
    h.device->inject_fault("IMFTransform::ProcessInput", hresult::kDeviceRemoved);
    h.submit(idr[1], seq++, 20'000);
    h.submit(idr[2], seq++, 30'000);
    EXPECT_FALSE(h.next_picture(std::chrono::milliseconds(300)));
    const auto commands = h.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, DecoderCommandKind::DeviceLost);
    // The command names the generation that was lost, not the one wanted next.
    EXPECT_EQ(commands[0].generation, 1u);

    // A unit that meets the thread before it has taken the new device is thrown away too: send until one
    // is decoded.
    h.send_device(testing::make_playback_device(2));
    std::optional<DecodedPicture> picture;
    // At most 20 tries of 200 ms. Each is a full IDR picture with the next sequence number, so
    // whichever meets the new device first can be decoded.
    for (int i = 0; i < 20 && !picture; ++i) {
        h.submit(idr[0], seq++, 40'000 + i * 1'000);
        picture = h.next_picture(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->generation, 2u);
    EXPECT_EQ(h.shared->rejected.load(), 1u) << "the ended decode state's counters stay in the totals";
}

}  // namespace
}  // namespace qm::media
