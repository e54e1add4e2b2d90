// The rate policy against a simulated bottleneck on the session clock: frames of target / 60 bits leave
// 60 times a second through a link of fixed capacity with a 20 ms path delay, and the receiver reports
// every 50 ms what arrived. Through a 5 Mbit/s link the target must settle below 5 Mbit/s, and rise again
// once the limit is lifted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <deque>
#include <vector>

#include "session/rate/rate_policy.hpp"

namespace qm::session::rate {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kFrameIntervalUs = 1'000'000 / 60;
constexpr std::uint64_t kReportIntervalUs = 50'000;
constexpr std::uint64_t kPathDelayUs = 20'000;
constexpr std::uint64_t kMaxQueueUs = 400'000;  // a frame that would wait longer is dropped

class Bottleneck {
public:
    explicit Bottleneck(RatePolicyConfig config) : policy_(config), target_(config.start_bps) {}

    void set_capacity(std::uint64_t bps) { capacity_bps_ = bps; }
    std::uint64_t target() const { return target_; }

    // Runs until `until_us`, calling `sample` with (time, target) at every report.
    template <class Sample>
    void run_until(std::uint64_t until_us, Sample sample) {
        while (now_ < until_us) {
            now_ += kFrameIntervalUs / 4;
            if (now_ >= next_frame_) send_frame();
            if (now_ >= next_report_) report(sample);
        }
    }

private:
    void send_frame() {
        const std::uint64_t capture = next_frame_;
        next_frame_ += kFrameIntervalUs;
        const std::uint64_t bytes = std::max<std::uint64_t>(target_ / 8 / 60, 200);
        const std::uint64_t start = std::max(capture, link_free_at_);
        if (start - capture > kMaxQueueUs) {
            ++lost_;
            return;
        }
        const std::uint64_t transfer = bytes * 8 * kSecond / capacity_bps_;
        link_free_at_ = start + transfer;
        const std::uint64_t first = start + kPathDelayUs + std::min<std::uint64_t>(transfer, 1200 * 8 * kSecond / capacity_bps_);
        const std::uint64_t last = start + transfer + kPathDelayUs;
        in_flight_.push_back({capture, first, last, frame_++, static_cast<std::uint32_t>(bytes)});
        sent_bytes_ += bytes;
    }

    template <class Sample>
    void report(Sample sample) {
        std::vector<proto::FeedbackEntry> entries;
        std::uint64_t received = 0;
        while (!in_flight_.empty() && in_flight_.front().arrival_us <= now_ && entries.size() < 32) {
            entries.push_back(in_flight_.front());
            received += in_flight_.front().size;
            in_flight_.pop_front();
        }
        const ChildReport r{entries, static_cast<std::uint32_t>(kReportIntervalUs), received,
                            static_cast<std::uint16_t>(lost_), sent_bytes_, 0};
        if (auto t = policy_.child_feedback(1, r, now_)) target_ = *t;
        lost_ = 0;
        sent_bytes_ = 0;
        next_report_ += kReportIntervalUs;
        sample(now_, target_);
    }

    RatePolicy policy_;
    std::uint64_t target_;
    std::uint64_t capacity_bps_{100'000'000};
    std::uint64_t now_{10 * kSecond};
    std::uint64_t next_frame_{10 * kSecond};
    std::uint64_t next_report_{10 * kSecond + kReportIntervalUs};
    std::uint64_t link_free_at_{0};
    std::uint32_t frame_{0};
    std::uint64_t lost_{0};
    std::uint64_t sent_bytes_{0};
    std::deque<proto::FeedbackEntry> in_flight_;
};

TEST(Bottleneck, TheTargetSettlesBelowAFiveMegabitLinkAndRisesWhenTheLimitIsLifted) {
    RatePolicyConfig config;
    fill_stream_rates(config, RatePreset::Medium, std::nullopt);  // starts at 12.5 Mbit/s, 15 at most
    Bottleneck sim(config);
    sim.set_capacity(5'000'000);
    const std::uint64_t limited_from = 10 * kSecond;
    std::optional<std::uint64_t> first_below;
    double area = 0, span = 0, highest_after = 0;
    std::vector<std::pair<double, double>> trace;
    sim.run_until(40 * kSecond, [&](std::uint64_t now, std::uint64_t target) {
        trace.emplace_back((now - limited_from) / 1e6, target / 1e6);
        if (!first_below && target < 5'000'000) first_below = now;
        if (first_below) {
            area += static_cast<double>(target);
            span += 1;
            highest_after = std::max(highest_after, static_cast<double>(target));
        }
    });
    ASSERT_TRUE(first_below.has_value());
    const double settle_s = (*first_below - limited_from) / 1e6;
    // A delay-based controller probes: once below the link it saws around it, never far above (recovery
    // stops at 1.15 times the rate it fell from) and below it on average.
    EXPECT_LT(settle_s, 2.0);
    EXPECT_LT(area / span, 5'000'000.0);
    EXPECT_LE(highest_after, 1.15 * 5'000'000);
    EXPECT_GE(sim.target(), 2'000'000u);

    sim.set_capacity(100'000'000);
    std::uint64_t reached_max_at = 0;
    std::uint64_t peak_after = 0;
    sim.run_until(80 * kSecond, [&](std::uint64_t now, std::uint64_t target) {
        peak_after = std::max(peak_after, target);
        if (!reached_max_at && target == config.max_bps) reached_max_at = now;
        trace.emplace_back((now - limited_from) / 1e6, target / 1e6);
    });
    EXPECT_EQ(peak_after, config.max_bps);
    const double rise_s = (reached_max_at - 40 * kSecond) / 1e6;
    EXPECT_LT(rise_s, 30.0);
    ::testing::Test::RecordProperty("settle_below_5mbit_s", std::to_string(settle_s));
    ::testing::Test::RecordProperty("rise_to_max_s", std::to_string(rise_s));
    ::testing::Test::RecordProperty("mean_while_limited_bps", std::to_string(area / span));
    std::printf("bottleneck: below 5 Mbit/s %.2f s after the limit, then %.2f Mbit/s on average (at most %.2f); "
                "back at %.1f Mbit/s %.2f s after the limit went\n",
                settle_s, area / span / 1e6, highest_after / 1e6, config.max_bps / 1e6, rise_s);
    if (const char* path = std::getenv("QM_RATE_TRACE")) {
        if (FILE* f = std::fopen(path, "w")) {
            for (const auto& [t, mbps] : trace) std::fprintf(f, "%.3f %.3f\n", t, mbps);
            std::fclose(f);
        }
    }
}

}  // namespace
}  // namespace qm::session::rate
