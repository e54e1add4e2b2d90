#include "media/cadence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qm::media {
namespace {

constexpr double kPeriod60 = 10'000'000.0 / 60.0;  // 100 ns units

// Stamps of a source that presents after the given numbers of refresh periods, starting at an arbitrary
// monotonic instant.
std::vector<std::int64_t> stamps_from_intervals(const std::vector<int>& intervals, double period = kPeriod60) {
    std::vector<std::int64_t> out{123'456'789};
    double t = static_cast<double>(out[0]);
    for (const int refreshes : intervals) {
        t += refreshes * period;
        out.push_back(static_cast<std::int64_t>(std::llround(t)));
    }
    return out;
}

std::vector<int> every_refresh(int count) { return std::vector<int>(count, 1); }

TEST(CadenceAnalysis, EvenAndPatternedDeliveryLoseNothing) {
    EXPECT_EQ(analyse_cadence(stamps_from_intervals(every_refresh(479)), kPeriod60, kPeriod60), 0.0f);

    // 50 frames a second on a 60 Hz display: every fifth interval spans two refreshes.
    std::vector<int> fifty;
    for (int i = 0; i < 400; ++i) fifty.push_back(i % 5 == 4 ? 2 : 1);
    EXPECT_EQ(analyse_cadence(stamps_from_intervals(fifty), kPeriod60, kPeriod60), 0.0f);

    // A compositor at twice the nominal rate passes the ratio test; 30 fps gives cadence 2.
    EXPECT_EQ(analyse_cadence(stamps_from_intervals(std::vector<int>(100, 2)), kPeriod60, kPeriod60 / 2), 0.0f);
}

TEST(CadenceAnalysis, IrregularDropsCountTheirShareOfTheTime) {
    auto intervals = every_refresh(479);
    for (const int at : {40, 47, 59, 68, 83}) intervals[at] = 2;  // gaps 7, 12, 9, 15
    const auto result = analyse_cadence(stamps_from_intervals(intervals), kPeriod60, kPeriod60);
    ASSERT_TRUE(result);
    const float valid = 479.0f;
    EXPECT_FLOAT_EQ(*result, (1.0f - valid / (valid + 5.0f)) * 100.0f);
}

TEST(CadenceAnalysis, NoResultWhenTheFramesDoNotLendThemselves) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> stamps;
        double period, compositor;
    };
    std::vector<std::int64_t> wandering;
    for (int i = 0; i < 300; ++i) wandering.push_back(static_cast<std::int64_t>(i * kPeriod60 * 1.13));
    auto mostly_invalid = every_refresh(100);
    for (int i = 0; i < 100; i += 5) mostly_invalid[i] = 0;  // repeated stamps: class 0
    const Case cases[] = {
        {"too few stamps", stamps_from_intervals(every_refresh(39)), kPeriod60, kPeriod60},
        {"no stamps", {}, kPeriod60, kPeriod60},
        {"compositor slower than the display", stamps_from_intervals(every_refresh(200)), kPeriod60,
         1.5 * kPeriod60},
        {"compositor at a fractional rate", stamps_from_intervals(every_refresh(200)), kPeriod60, kPeriod60 / 1.5},
        {"zero period", stamps_from_intervals(every_refresh(200)), 0.0, kPeriod60},
        {"not a number", stamps_from_intervals(every_refresh(200)), NAN, kPeriod60},
        {"phase wanders", wandering, kPeriod60, kPeriod60},
        {"too many invalid intervals", stamps_from_intervals(mostly_invalid), kPeriod60, kPeriod60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analyse_cadence(c.stamps, c.period, c.compositor), std::nullopt);
    }
}

TEST(CadenceAnalysis, ShortIntervalsAgainstALongerCadenceAreNoResult) {
    // Cadence 2 with more than 5 % of the intervals a single refresh long.
    std::vector<int> intervals(100, 2);
    for (int i = 0; i < 100; i += 10) intervals[i] = 1;
    EXPECT_EQ(analyse_cadence(stamps_from_intervals(intervals), kPeriod60, kPeriod60), std::nullopt);
}

TEST(CadenceEncoding, PublishedValuesRoundTrip) {
    EXPECT_EQ(encode_cadence_result(0.0f), 10'000'000u);
    EXPECT_EQ(encode_cadence_result(std::nullopt), kNoCadenceResult);
    EXPECT_EQ(encode_cadence_result(NAN), kNoCadenceResult);
    EXPECT_EQ(encode_cadence_result(250.0f), encode_cadence_result(100.0f));  // limited to 100
    EXPECT_EQ(encode_cadence_result(-1e9f), 5'000'000u);                     // limited to -50000
    EXPECT_EQ(decode_cadence_result(encode_cadence_result(1.25f)), 1.25);
    EXPECT_EQ(decode_cadence_result(kNoCadenceResult), std::nullopt);
}

TEST(CadenceMeter, RecordsWhileAskedThenPublishesOnTheNextFrame) {
    CadencePublication out;
    CadenceMeter meter(out);
    const auto stamps = stamps_from_intervals(every_refresh(600));

    meter.record(stamps[0]);  // not measuring: ignored
    EXPECT_FALSE(meter.sampling());

    meter.start(kPeriod60, kPeriod60);
    for (std::size_t i = 0; i < 580; ++i) meter.record(stamps[i]);
    EXPECT_EQ(meter.sample_count(), kCadenceSamples);  // later stamps are ignored
    meter.finish();
    EXPECT_EQ(out.count.load(), 0u);
    meter.record(std::nullopt);  // an unreadable stamp does nothing
    EXPECT_EQ(out.count.load(), 0u);
    meter.record(stamps[590]);
    EXPECT_EQ(out.count.load(), 1u);
    EXPECT_EQ(out.result.load(), 10'000'000u);
    EXPECT_FALSE(meter.sampling());

    // A new measurement restarts the buffer; too few stamps publish no result but still count.
    meter.start(kPeriod60, kPeriod60);
    for (std::size_t i = 0; i < 30; ++i) meter.record(stamps[i]);
    meter.start(kPeriod60, kPeriod60);
    meter.record(stamps[40]);
    EXPECT_EQ(meter.sample_count(), 1u);
    meter.finish();
    meter.record(stamps[41]);
    EXPECT_EQ(out.count.load(), 2u);
    EXPECT_EQ(out.result.load(), kNoCadenceResult);
}

}  // namespace
}  // namespace qm::media
