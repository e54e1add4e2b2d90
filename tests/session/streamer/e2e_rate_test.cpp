// The rate policy over a real path: the streamer sends signed frames of target / 60 bits at 60 frames a
// second on frame streams through the seeded impairment proxy; the viewer session reports every 50 ms what
// arrived, as feedback datagrams. With the streamer-to-viewer direction limited to 5 Mbit/s the target must
// fall below 5 Mbit/s within the time the policy's constants allow, and rise above it again once the limit
// is lifted. The target over time is written to the build folder, with a PNG plot of it (gnuplot).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "session/streamer/e2e_quic_fixture.hpp"
#include "support/debian_tools.hpp"
#include "support/facility.hpp"
#include "support/impair/udp_impair_proxy.hpp"
#include "support/test_dirs.hpp"

namespace qm::session::streamer::e2e {
namespace {

using namespace std::chrono_literals;
namespace impair = qm::testing::impair;

constexpr std::uint8_t kViewerSeed = 63;
constexpr std::uint64_t kLimitBps = 5'000'000;
// The bottleneck's buffer: about 300 ms at the limit, so that the limit shows as queueing delay. Behind a
// buffer of 100 ms it shows mostly as loss; QUIC's loss timers then back off, whole reports arrive empty,
// and a report with nothing in it gives the policy nothing to lower the rate on.
constexpr std::size_t kQueueBytes = 192 * 1024;
constexpr auto kUnlimitedBefore = 1500ms;
constexpr auto kLimited = 3000ms;  // QM_RATE_LIMITED_S sets another length for a developer's longer run
constexpr auto kUnlimitedAfter = 4000ms;

struct Phase {
    std::uint64_t from_us;
    std::uint64_t limit_bps;  // 0: unlimited
};

// The first change of the target at or after `from_us` that `pick` accepts.
template <class Pick>
std::optional<TargetSample> first_after(const std::vector<TargetSample>& targets, std::uint64_t from_us, Pick pick) {
    for (const TargetSample& t : targets) {
        if (t.at_us >= from_us && pick(t.bps)) return t;
    }
    return std::nullopt;
}

// The target in force at `at_us`: the last change before it.
std::uint32_t target_at(const std::vector<TargetSample>& targets, std::uint64_t at_us, std::uint32_t before) {
    std::uint32_t value = before;
    for (const TargetSample& t : targets) {
        if (t.at_us > at_us) break;
        value = t.bps;
    }
    return value;
}

// One row per change of the target and per phase boundary: seconds since the limit came, the target and the
// link limit in Mbit/s (0: unlimited).
void write_trace(const std::filesystem::path& file, const std::vector<TargetSample>& targets,
                 const std::vector<Phase>& phases, std::uint64_t end_us) {
    const std::uint32_t first = targets.empty() ? 0 : targets.front().bps;
    std::vector<std::uint64_t> times;
    for (const TargetSample& t : targets) times.push_back(t.at_us);
    for (const Phase& p : phases) times.push_back(p.from_us);
    times.push_back(end_us);
    // The limit ends square: a row just before each later phase.
    for (std::size_t i = 1; i < phases.size(); ++i) times.push_back(phases[i].from_us - 1);
    std::sort(times.begin(), times.end());
    std::ofstream out(file);
    const std::uint64_t origin = phases[1].from_us;  // time 0: the limit comes
    for (std::uint64_t at : times) {
        std::uint64_t limit = 0;
        for (const Phase& p : phases) {
            if (p.from_us <= at) limit = p.limit_bps;
        }
        out << (static_cast<double>(at) - static_cast<double>(origin)) / 1e6 << ' '
            << target_at(targets, at, first) / 1e6 << ' ' << limit / 1e6 << '\n';
    }
}

// How much later than every `period_us` the session took the feedback reports that ended within `from_us`
// to `to_us`: the time the policy waited for reports beyond their period. A loaded machine delays the
// viewer's reports and their handling, and the policy can act only on what it was given.
std::uint64_t report_lateness_us(const std::vector<std::uint64_t>& handled, std::uint64_t from_us, std::uint64_t to_us,
                                 std::uint64_t period_us) {
    std::uint64_t late = 0;
    for (std::size_t i = 1; i < handled.size(); ++i) {
        if (handled[i] <= from_us || handled[i] > to_us) continue;
        const std::uint64_t gap = handled[i] - std::max(handled[i - 1], from_us);
        if (gap > period_us) late += gap - period_us;
    }
    return late;
}

std::string describe(const std::vector<TargetSample>& targets, std::uint64_t origin_us) {
    std::string out;
    for (const TargetSample& t : targets) {
        out += std::to_string((static_cast<double>(t.at_us) - static_cast<double>(origin_us)) / 1e6) + " s: " +
               std::to_string(t.bps) + "\n";
    }
    return out;
}

using RateOverQuic = QuicSessionTest;

TEST_F(RateOverQuic, TheTargetSettlesBelowAFiveMegabitLimitAndRisesWhenItIsLifted) {
    const auto streamer_address = harness_->address_of(*streamer_endpoint_);
    ASSERT_FALSE(streamer_address.direct_addresses.empty());
    impair::UdpImpairProxy proxy(streamer_address.direct_addresses.front(), {.seed = 17});

    auto& driver = start_streamer({.tick_period = 100ms, .send_media = true, .frame_deadline = 300ms});
    const StreamSettings settings = e2e_settings();
    const rate::RatePolicyConfig& policy = settings.rate_policy;
    driver.post(stream_started(settings, 1));
    viewer::ViewerSessionConfig watch_config;
    watch_config.direct_settle_us = 100'000;
    auto& watch = connect_viewer(kViewerSeed, invite_code(1), proxy.address(), watch_config);

    // Media flows and the first reports set a target.
    ASSERT_TRUE(run_until([&] { return !driver.targets().empty() && watch.reports_sent() > 5; }, 60s))
        << "no feedback reached the streamer";
    std::vector<Phase> phases{{driver.targets().front().at_us, 0}};
    run_for(kUnlimitedBefore);
    // The climb to the stream's own rate moves with the viewer's reports, which a loaded machine delays (two
    // busy cores under ASan once left it at 4.08 Mbit/s after the first phase), so the phase goes on until the
    // stream runs clearly above the limit, within a generous limit.
    const auto above_limit = static_cast<std::uint32_t>((1 + policy.hysteresis) * kLimitBps);
    // At a load of 30 the target still stood at 2.46 Mbit/s after 9 s of it.
    (void)run_until([&] { return driver.targets().back().bps > above_limit; }, 60s);

    const std::uint32_t before_limit = driver.targets().back().bps;
    // The limit bites only on a stream above it. Whether the proxy's queue then overflows depends on how soon
    // the policy reads the queue's delay, so that is reported below rather than required.
    ASSERT_GT(before_limit, kLimitBps) << "the stream never ran above the limit";
    impair::Impairment limited;
    limited.rate.bits_per_second = kLimitBps;
    limited.rate.queue_bytes = kQueueBytes;
    proxy.impair(impair::Direction::ToClient, limited);
    phases.push_back({driver.now_us(), kLimitBps});
    const std::uint64_t limited_from = phases.back().from_us;
    const char* limited_s = std::getenv("QM_RATE_LIMITED_S");
    run_for(limited_s ? std::chrono::milliseconds(std::atoi(limited_s) * 1000) : kLimited);

    proxy.impair(impair::Direction::ToClient, impair::Impairment{});
    phases.push_back({driver.now_us(), 0});
    const std::uint64_t lifted_at = phases.back().from_us;
    const std::uint32_t lowest_limited = [&] {
        std::uint32_t low = before_limit;
        for (const auto& t : driver.targets()) {
            if (t.at_us >= limited_from && t.at_us < lifted_at) low = std::min(low, t.bps);
        }
        return low;
    }();
    run_for(kUnlimitedAfter);
    // By then the target has passed the most the policy allows itself behind the limit (checked below). The
    // climb moves with the viewer's reports, which a loaded machine delays (two busy cores under ASan once
    // ended the phase at 5.47 Mbit/s), so the run goes on until it has passed, within a generous limit.
    const auto ceiling = static_cast<std::uint32_t>(1.15 * (1 + policy.hysteresis) * kLimitBps);
    // (Beside every suite under ASan at load 25 the target had not risen above the limit 16 s after it went.)
    (void)run_until([&] { return target_at(driver.targets(), driver.now_us(), 0) > ceiling; }, 15 * kUnlimitedAfter);
    const std::uint64_t end_us = driver.now_us();
    const auto targets = driver.targets();

    // Falling: the queue behind the limit is seen as delay overuse within two reports, and one decrease
    // takes the estimate to at most 0.85 times the measured receive rate, which the link caps at 5 Mbit/s.
    // Allowing for a receive rate still measured partly before the limit (one rate window) and one more
    // decrease after the hold gives the bound, stretched by whatever time the reports came later than their
    // period (at a load of 50 the session waited for them beyond the bound).
    const std::uint64_t feedback_period_us = viewer::kFeedbackPeriodUs;
    const std::uint64_t settle_bound_us = policy.rate_window_us + policy.decrease_hold_us + 2 * feedback_period_us;
    const auto below = first_after(targets, limited_from, [](std::uint32_t bps) { return bps < kLimitBps; });
    ASSERT_TRUE(below.has_value()) << "the target never fell below the limit: viewer state " << watch.session().state().index()
        << ", closed " << (watch.closed() ? static_cast<int>(watch.closed()->kind) : -1) << " code "
        << (watch.closed() ? watch.closed()->peer_code : 0) << ", streamer closes " << driver.closes().size()
        << ", reports " << watch.reports_sent() << ", frames accepted " << watch.frames_accepted() << ", sent "
        << driver.frames_sent() << "\n"
        << describe(targets, limited_from);
    const std::uint64_t settle_us = below->at_us - limited_from;
    const std::uint64_t late_falling_us =
        report_lateness_us(driver.reports_handled(), limited_from, below->at_us, feedback_period_us);
    EXPECT_LE(settle_us, settle_bound_us + late_falling_us) << "reports came " << late_falling_us << " us late";
    // Once below it stays near the limit while the limit holds (recovery probes at most 1.15 times the
    // rate it fell from, and the hysteresis band).
    std::uint32_t highest_limited = 0;
    for (const auto& t : targets) {
        if (t.at_us > below->at_us && t.at_us < lifted_at) highest_limited = std::max(highest_limited, t.bps);
    }
    EXPECT_LE(highest_limited, ceiling);
    EXPECT_GE(lowest_limited, policy.min_bps);

    // Rising: recovering, the estimate grows by 1 Mbit/s per second of feedback from its lowest value, and
    // the target follows once it clears the hysteresis band above 5 Mbit/s.
    const double climb_bps = (1 + policy.hysteresis) * kLimitBps - lowest_limited;
    const std::uint64_t rise_bound_us =
        static_cast<std::uint64_t>(std::max(climb_bps, 0.0) / policy.recovery_increase_bps_per_s * 1e6) +
        2 * feedback_period_us + policy.rate_window_us;
    const auto above = first_after(targets, lifted_at, [](std::uint32_t bps) { return bps > kLimitBps; });
    ASSERT_TRUE(above.has_value()) << "the target did not rise above the old limit: reports " << watch.reports_sent()
                                   << "\n" << describe(targets, lifted_at);
    const std::uint64_t rise_us = above->at_us - lifted_at;
    const std::uint64_t late_rising_us =
        report_lateness_us(driver.reports_handled(), lifted_at, above->at_us, feedback_period_us);
    EXPECT_LE(rise_us, rise_bound_us + late_rising_us) << "reports came " << late_rising_us << " us late";
    // By the end it has passed the most the policy allows itself behind the limit.
    EXPECT_GT(target_at(targets, end_us, 0), ceiling);

    EXPECT_EQ(watch.frames_refused(), 0u);

    std::printf("rate through the proxy: %.2f Mbit/s before the limit; below 5 Mbit/s %.3f s after it (bound %.3f s), "
                "lowest %.2f, highest after %.2f; above 5 Mbit/s %.3f s after it was lifted (bound %.3f s), "
                "%.2f Mbit/s at the end; %llu frames sent, %llu datagrams dropped by the full queue; reports "
                "late by %.3f s while falling, %.3f s while rising\n",
                before_limit / 1e6, settle_us / 1e6, settle_bound_us / 1e6, lowest_limited / 1e6,
                highest_limited / 1e6, rise_us / 1e6, rise_bound_us / 1e6, target_at(targets, end_us, 0) / 1e6,
                static_cast<unsigned long long>(driver.frames_sent()),
                static_cast<unsigned long long>(proxy.counters(impair::Direction::ToClient).queue_full),
                late_falling_us / 1e6, late_rising_us / 1e6);
    ::testing::Test::RecordProperty("settle_below_5mbit_s", std::to_string(settle_us / 1e6));
    ::testing::Test::RecordProperty("rise_above_5mbit_s", std::to_string(rise_us / 1e6));

    const std::filesystem::path trace = std::filesystem::path(qm::testing::binary_dir()) / "rate_through_proxy.dat";
    const std::filesystem::path plot = std::filesystem::path(qm::testing::binary_dir()) / "rate_through_proxy.png";
    write_trace(trace, targets, phases, end_us);
    QM_REQUIRE_FACILITY("gnuplot", qm::testing::debian_system("command -v gnuplot >/dev/null 2>&1") == 0,
                        qm::testing::package("gnuplot-nox"));
    const std::string command = "gnuplot -e \"data='" + trace.string() + "'; out='" + plot.string() +
                                "'\" '" + qm::testing::source_dir() +
                                "/tests/session/streamer/e2e_rate_trace.gp'";
    EXPECT_EQ(qm::testing::debian_system(command), 0) << command;
    EXPECT_TRUE(std::filesystem::exists(plot));
    std::printf("trace %s, plot %s\n", trace.c_str(), plot.c_str());
}

}  // namespace
}  // namespace qm::session::streamer::e2e
