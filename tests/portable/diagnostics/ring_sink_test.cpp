/*
 * Sends log events through spdlog loggers into a RingSink and reads back what the DiagnosticsRing
 * kept. The fixture gives each test its own ring, sink and virtual clock, so entries and times do
 * not carry over. A recorded event has passed the target filter and is then escaped, cut at 4096
 * bytes, redacted and cut to 512; the plain tests at the end call the helpers for the bounds and
 * the time directly.
 */
#include "portable/diagnostics/ring_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include "rt/clock.hpp"
#include "sys/log.hpp"

namespace qm::portable::diagnostics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A logger of the target's own level writing into a ring of its own, on a virtual clock.
class RingSinkTest : public ::testing::Test {
  protected:
    std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
        auto made = std::make_shared<spdlog::logger>(target, sink_);
        made->set_level(sys::least_recorded_level(target));
        return made;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& e : ring_->snapshot()) out.push_back(e.text);
        return out;
    }

    // Members are made in the order of their declaration, and the sink takes the ring and the
    // clock, so it must stay last.
    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
    std::shared_ptr<DiagnosticsRing> ring_ = std::make_shared<DiagnosticsRing>();
    std::shared_ptr<RingSink> sink_ =
        std::make_shared<RingSink>(ring_, std::make_shared<const Redactor>("/home/zed", "zed"), clock_);
};

TEST_F(RingSinkTest, TheFilterTableDecidesPerTargetEvenWhenALoggerIsLowered) {
    struct Row {
        const char* target;
        sys::LogLevel level;
        bool recorded;
    };
    const Row rows[] = {
        {"transport::frames", sys::LogLevel::debug, false},
        {"quillmere_app::bridge", sys::LogLevel::info, true},
        {"glib::gtk", sys::LogLevel::info, false},
        {"glib::gtk", sys::LogLevel::warn, true},
        {"proto", sys::LogLevel::info, true},
        {"nodes", sys::LogLevel::info, true},
        {"x::transport", sys::LogLevel::err, true},
        {"portable", sys::LogLevel::trace, false},
        {"", sys::LogLevel::info, false},
    };
    for (const auto& row : rows) {
        // All rows share one ring, so its growth is measured for each row. This needs a ring that
        // is not full: at 2000 entries the size no longer grows.
        const auto before = ring_->snapshot().size();
        auto logger = logger_for(row.target);
        logger->set_level(sys::LogLevel::trace);  // as a test that wants to see everything would
        logger->log(row.level, "event");
        EXPECT_EQ(ring_->snapshot().size() - before, row.recorded ? 1u : 0u)
            << row.target << " at " << spdlog::level::to_string_view(row.level).data();
    }
}

TEST_F(RingSinkTest, TheEntryKeepsLevelTargetAndMillisecondsSinceInstallation) {
    // The sink already exists when the clock moves, so the whole advance counts: 1,234,567 us
    // become 1234 ms.
    clock_->advance(1234567us);
    logger_for("transport::timer")->warn("late");
    const auto entries = ring_->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, sys::LogLevel::warn);
    EXPECT_EQ(entries[0].target, "transport::timer");
    EXPECT_EQ(entries[0].ms, 1234u);
    EXPECT_EQ(entries[0].text, "late");
}

TEST_F(RingSinkTest, The2001stEventDropsTheFirst) {
    auto logger = logger_for("portable");
    for (int i = 0; i <= 2000; ++i) logger->info(std::to_string(i));
    const auto all = texts();
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(all.front(), "1");
    EXPECT_EQ(all.back(), "2000");
}

TEST_F(RingSinkTest, LinesAreEscapedRedactedAndBounded) {
    auto logger = logger_for("transport::endpoint");
    // The loop ends at exactly 5000 bytes. 512 is 102 times five plus two, so the stored text ends
    // in "wo": the second cut may split a word, unlike the first.
    const std::string words = [] {
        std::string s;
        while (s.size() < 5000) s += "word ";
        return s;
    }();
    struct Case {
        std::string payload;
        std::string stored;
    };
    const Case cases[] = {
        {"a\tb\nc\x7F\xC2\x85 \xC2\xA0.", "a\\u{9}b\\u{a}c\\u{7f}\\u{85} \xC2\xA0."},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"peer 10.1.2.3 home /home/zed/x by zed", "peer <ipv4> home %USERPROFILE%/x by <user>"},
        // 5000 bytes of words: cut at the last space before 4096, then to 512 after redaction.
        {words, words.substr(0, 512)},
        // 5000 bytes without whitespace: nothing is left, not even later text.
        {std::string(5000, 'x') + " tail=1", ""},
    };
    for (const auto& c : cases) {
        logger->info(c.payload);
        // The last payload must still add an entry, with empty text, or back() would return the
        // entry of the case before.
        EXPECT_EQ(ring_->snapshot().back().text, c.stored) << c.payload.substr(0, 40);
    }
}

TEST(BoundedLineWrite, CutsBeforeTheUnfinishedWordAndIgnoresLaterWrites) {
    LineBuffer line;
    // 4090 + 1 + 7 bytes make 4098, over the limit of 4096, so the last word goes together with
    // its space.
    bounded_line_write(line, std::string(4090, 'a') + " bcdefgh");
    EXPECT_EQ(line.text, std::string(4090, 'a'));
    EXPECT_TRUE(line.full);
    bounded_line_write(line, " more");
    EXPECT_EQ(line.text, std::string(4090, 'a'));

    // An escape counts as ordinary characters and goes with its word.
    LineBuffer escaped;
    bounded_line_write(escaped, std::string(4000, 'a') + "\xE3\x80\x80" + std::string(90, 'b') + "\t");
    EXPECT_EQ(escaped.text, std::string(4000, 'a')) << "cut at the ideographic space";
}

TEST(CutAtCharBoundary, AStraddlingCharacterIsDroppedWhole) {
    const std::string text = std::string(510, 'a') + "\xE2\x82\xAC" + "z";  // the euro sign at 510-512
    // Only two of the euro sign's three bytes fit below 512. The two-byte character in the next
    // check ends exactly there and stays.
    EXPECT_EQ(cut_at_char_boundary(text, 512), std::string(510, 'a'));
    EXPECT_EQ(cut_at_char_boundary(std::string(510, 'a') + "\xC3\xA9", 512).size(), 512u);
}

TEST(SaturatingMs, NeverWraps) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_ms(1, 234'999'999), 1234u);
    // kMax ends in 551615. kMax / 1000 seconds give a number ending in 551000, which fits, but 999
    // ms more go past the maximum. With one second more the multiplication alone overflows.
    EXPECT_EQ(saturating_ms(kMax / 1000, 999'999'999), kMax);
    EXPECT_EQ(saturating_ms(kMax / 1000 + 1, 0), kMax);
    EXPECT_EQ(saturating_ms(kMax / 1000, 0), kMax / 1000 * 1000);
}

}  // namespace
}  // namespace qm::portable::diagnostics
