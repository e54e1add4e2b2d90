#pragma once
// The pure parts of the streamer's 250 ms status step: the upload figure, the smoothed viewer loss and the
// audio encoder's expected loss, the key-frame request after losses, the frame-rate tip, the per-viewer
// link statistics handed to the session, and the page's viewer rows.
//
// Guarantees: no clock of its own (times are microseconds of the task clock), no failure; every narrowing
// saturates (u32 figures stop at 4294967295, growth of a counter that went down is 0).

#include <cstdint>
#include <optional>
#include <vector>

#include "media/cadence.hpp"
#include "node/event.hpp"
#include "session/streamer/events.hpp"
#include "session/streamer/report.hpp"
#include "transport/link/link.hpp"

namespace qm::node::streamer {

inline constexpr std::uint32_t kLossAtLive = 50'000;
inline constexpr std::uint32_t kMaxExpectedLossPercent = 25;
inline constexpr std::uint64_t kKeyframeSpacingUs = 2'000'000;
inline constexpr std::uint64_t kTipHoldUs = 10'000'000;
inline constexpr std::size_t kDatagramsOkSize = 1100;

// Bytes sent in one 250 ms step as bit/s.
std::uint32_t upload_bps_of(std::uint64_t bytes_in_step) noexcept;
// The next smoothed loss (parts per million) from the worst latest report of the sending viewers: it
// rises by half the gap and falls by an eighth, both rounded up.
std::uint32_t smooth_viewer_loss(std::uint32_t smoothed_ppm, std::uint32_t worst_ppm) noexcept;
// Whole percent, rounded up, at most 25.
std::uint8_t expected_loss_percent(std::uint32_t smoothed_ppm) noexcept;
std::uint64_t rtt_micros(const transport::PathStatsSnapshot& snapshot) noexcept;

// A key frame after losses, at most one every 2 s.
struct KeyframeAfterLoss {
    std::optional<std::uint64_t> last_request_us;
    // True when the key-frame flag is to be set now.
    bool status_step(bool frames_lost, std::uint64_t now_us) noexcept;
};

// The capture's pacing figure at a step: the raw value (v / 100 - 100,000; 0xFFFFFFFF unknown) and the
// sample counter that tells a new sample.
struct PacingSample {
    std::uint32_t raw{0xFFFF'FFFF};
    std::uint64_t samples{0};
};

// The capture's published cadence result as a pacing sample: the count first, then the value, so that a
// changed count never comes with an older value.
PacingSample read_pacing_sample(const media::CadencePublication& published) noexcept;

// The frame-rate tip, once per live stream: GPU load at least 95% for 10 s (A), at least 50% with an
// encode time of at least 10,001 us for 10 s (B), or two new pacing samples in a row of at least 3.0 (C).
struct FpsTip {
    std::optional<std::uint64_t> high_load_since_us;
    std::optional<std::uint64_t> slow_encode_since_us;
    std::uint64_t pacing_samples_seen{0};
    std::uint8_t pacing_run{0};
    bool sent{false};

    // `gpu_load` in hundredths of a percent (media::kNoGpuLoad unknown). True when the tip goes out now.
    bool status_step(std::uint32_t gpu_load, std::uint32_t encode_time_us, std::optional<PacingSample> pacing,
                     std::uint64_t now_us) noexcept;
};

// One viewer's link statistics since its baseline: none when it had no baseline yet. The lost-frames sum
// joins the refused repairs, at most the growth of blocks sent.
std::optional<session::streamer::LinkStats> link_stats_since(
    session::streamer::ConnId conn, const std::optional<transport::PathStatsSnapshot>& baseline,
    const transport::PathStatsSnapshot& now, std::uint32_t lost_frames_sum,
    std::optional<std::size_t> max_datagram) noexcept;

// The page's rows from the session's report, in report order; a later row with the same id takes the
// place of the earlier one. `unix_ms` is read once per row.
template <class UnixMs>
std::vector<ViewerRow> viewer_rows(const std::vector<session::streamer::ReportRow>& report,
                                   std::uint64_t now_us, UnixMs&& unix_ms);
ViewerRow viewer_row(const session::streamer::ReportRow& row, std::uint64_t now_us, std::uint64_t unix_ms);

template <class UnixMs>
std::vector<ViewerRow> viewer_rows(const std::vector<session::streamer::ReportRow>& report,
                                   std::uint64_t now_us, UnixMs&& unix_ms) {
    std::vector<ViewerRow> rows;
    rows.reserve(report.size());
    for (const auto& r : report) {
        ViewerRow row = viewer_row(r, now_us, unix_ms());
        bool replaced = false;
        for (auto& earlier : rows) {
            if (earlier.id == row.id) {
                earlier = std::move(row);
                replaced = true;
                break;
            }
        }
        if (!replaced) rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qm::node::streamer
