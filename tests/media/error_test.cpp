/*
 * Pins down how media errors read, compare and convert. Errors are built through the named
 * factories and checked against literal texts, kind numbers and status codes, so a change to any
 * of these shows up as a failed test. The tests share no state and can run in any order.
 */
#include "media/error.hpp"

#include <gtest/gtest.h>

namespace qm::media {
namespace {

TEST(MediaErrorTest, DisplaysEveryKindWithItsFixedText) {
    struct Case {
        MediaError error;
        const char* text;
    };
    // The hresult rows fix the number format: eight hex digits padded with zeros, so 1 reads
    // 0x00000001, and a status of 0 is still worded as a failure.
    const Case cases[] = {
        {MediaError::not_supported("media objects on the UI thread"),
         "not supported here: media objects on the UI thread"},
        {MediaError::invalid_config("frame rate out of range"), "invalid configuration: frame rate out of range"},
        {MediaError::invalid_source_id(), "invalid source id"},
        {MediaError::source_not_found(), "capture source not found"},
        {MediaError::source_closed(), "capture source closed"},
        {MediaError::no_hardware_encoder(VideoCodec::Hevc), "no hardware encoder for Hevc"},
        {MediaError::no_hardware_decoder(VideoCodec::Av1), "no hardware decoder for Av1"},
        {MediaError::device_lost(), "GPU device removed or reset"},
        {MediaError::audio_device_unavailable(), "audio device unavailable"},
        {MediaError::hresult("MFStartup", 0x80004005), "MFStartup failed with HRESULT 0x80004005"},
        {MediaError::hresult("stage window", 1), "stage window failed with HRESULT 0x00000001"},
        {MediaError::hresult("stage window", 0), "stage window failed with HRESULT 0x00000000"},
        {MediaError::codec_error("encoder stalled"), "codec error: encoder stalled"},
        {MediaError::queue_full(), "queue full"},
        {MediaError::already_running(), "already running"},
        {MediaError::not_running(), "not running"},
        {MediaError::closed(), "closed"},
        {MediaError::unknown_tile(), "unknown stream tile"},
        {MediaError::thread_panicked("media-call"), "media thread media-call panicked"},
        {MediaError::thread_timeout("media-pacer"), "media thread media-pacer did not stop in time"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.error), c.text);
    }
}

// Checks both directions at chosen points: the first, a middle and the last kind to their bytes,
// and byte 16 back to its kind. The last kind is 17, so 18 is the first byte that must be refused;
// a kind added at the end moves that limit.
TEST(MediaErrorTest, KindBytesFollowTheTableOrder) {
    EXPECT_EQ(MediaError::not_supported("x").kind_byte(), 0);
    EXPECT_EQ(MediaError::hresult("x", 0).kind_byte(), 9);
    EXPECT_EQ(MediaError::thread_timeout("x").kind_byte(), 17);
    MediaErrorKind kind{};
    ASSERT_TRUE(media_error_kind_from_byte(16, kind));
    EXPECT_EQ(kind, MediaErrorKind::ThreadPanicked);
    EXPECT_FALSE(media_error_kind_from_byte(18, kind));
}

TEST(MediaErrorTest, FailedCallsBecomeDeviceLossOnlyForTheirSet) {
    struct Case {
        std::uint32_t code;
        bool lost_full;
        bool lost_short;
    };
    // 0x887A0006 is the row that separates the two sets: it counts as device loss in the full set
    // but stays an ordinary failed call in the short one. The last three rows are lost in neither.
    const Case cases[] = {
        {0x887A0005, true, true}, {0x887A0006, true, false}, {0x887A0007, true, true},
        {0x887A0004, false, false}, {0x887A0008, false, false}, {0x80004005, false, false},
    };
    for (const auto& c : cases) {
        // Runs each code against both sets, twelve checks in all. A code outside the set must keep
        // the operation's name and the code unchanged.
        for (auto [set, lost] : {std::pair{DeviceLossSet::Full, c.lost_full}, std::pair{DeviceLossSet::Short, c.lost_short}}) {
            const MediaError e = MediaError::from_failed_call("IDXGIAdapter::GetDesc", c.code, set);
            if (lost) {
                EXPECT_EQ(e, MediaError::device_lost()) << std::hex << c.code;
            } else {
                EXPECT_EQ(e, MediaError::hresult("IDXGIAdapter::GetDesc", c.code)) << std::hex << c.code;
            }
        }
    }
}

TEST(MediaErrorTest, ComparesTextsByContentAndIgnoresUnusedFields) {
    static const char op[] = "CreateEventW";
    // The copy holds the same characters at another address, so the first check fails if texts are
    // compared by pointer.
    std::string copy = op;
    EXPECT_EQ(MediaError::hresult(op, 5), MediaError::hresult(copy.c_str(), 5));
    EXPECT_NE(MediaError::hresult(op, 5), MediaError::hresult(op, 6));
    EXPECT_NE(MediaError::no_hardware_encoder(VideoCodec::H264), MediaError::no_hardware_encoder(VideoCodec::Av1));
    // Same text on both sides, so only the kind can make them differ.
    EXPECT_NE(MediaError::thread_panicked("media-call"), MediaError::thread_timeout("media-call"));
}

// Positive codes keep their low 16 bits under 0x80070000: 5 gives 0x80070005, and 0x12345 loses
// its leading 1 to give 0x80072345. Zero stays zero, so success does not turn into a failure, and
// a negative value passes through with its bits unchanged.
TEST(MediaErrorTest, OsErrorsTakeTheStatusShape) {
    EXPECT_EQ(hresult::from_os_error(5), 0x80070005u);
    EXPECT_EQ(hresult::from_os_error(0x12345), 0x80072345u);
    EXPECT_EQ(hresult::from_os_error(0), 0u);
    EXPECT_EQ(hresult::from_os_error(-2), static_cast<std::uint32_t>(-2));
}

}  // namespace
}  // namespace qm::media
