#pragma once
// Per-second transport statistics of one viewer connection and what the error-correction review reads from
// them: sums over the last seconds, the loss penalty, the loss alarm and the overuse penalties (parity
// overhead, and the loss the parity covers). A second family sums and fits the short sample queues of the
// rate controller.
//
// Guarantees: nothing here allocates, fails or wraps; all sums saturate. Buckets are a fixed array indexed
// by second modulo 32, so adding and reading touch at most 32 entries.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace qm::session::rate {

inline constexpr std::size_t kStatsBuckets = 32;
inline constexpr std::size_t kStatsCounters = 8;

// The eight counters of a bucket: c0 packets sent, c1 packets lost, c2 error-correction blocks sent, c3
// repair requests answered, c4 repair requests refused, c5 shard bytes, c6 frame bytes on the datagram path,
// c7 repair bytes.
using Counters = std::array<std::uint64_t, kStatsCounters>;

struct StatsBucket {
    bool valid{false};
    std::uint64_t second{0};
    Counters c{};
};

// The viewer's error-correction mode. BackingOff holds the end of the back-off in mode_since_us.
enum class FecMode : std::uint8_t { Off = 0, BackingOff = 1, On = 2 };

struct RateStats {
    std::array<StatsBucket, kStatsBuckets> buckets{};
    FecMode mode{FecMode::Off};
    std::uint64_t mode_since_us{0};

    // Adds `values` to the bucket of `second` (each counter saturating); a bucket holding another second
    // is overwritten.
    void add(std::uint64_t second, const Counters& values) noexcept;
};

struct WindowSums {
    Counters c{};
};

// Sums the valid buckets whose second lies in [max(first_s, now_s - window_s + 1), now_s]; the lower end is
// 0 when window_s - 1 exceeds now_s. A window of 0 seconds sums nothing.
WindowSums window_sum(const RateStats& stats, std::uint64_t now_s, std::uint64_t window_s,
                      std::uint64_t first_s) noexcept;

// 1.25 times the loss in per mille over the worse of the last 2 and 10 seconds, rounded up, at most 1000.
std::uint16_t loss_penalty(const RateStats& stats, std::uint64_t now_us) noexcept;

struct OverusePenalties {
    std::uint16_t parity_overhead{0};  // proactive parity bytes per mille of the frame bytes, at most 320
    std::uint16_t covered_loss{0};     // transport loss per mille the parity covers, at most 150
    friend bool operator==(const OverusePenalties&, const OverusePenalties&) = default;
};

// (0, 0) outside FecMode::On.
OverusePenalties overuse_penalties(const RateStats& stats, std::uint64_t now_us) noexcept;

// The parts of the viewer's record the alarm reads besides its statistics.
struct AlarmInputs {
    bool fec_rx{false};
    bool datagrams_ok{false};
    std::uint64_t path_rtt_us{0};
    std::optional<std::uint64_t> last_switch_us;
};

// Raised outside FecMode::On when the last 2 seconds lost at least 20 packets and at least 3 per mille, the
// viewer takes shards over datagrams on a path of at least 40 ms, and neither a back-off hold nor a switch
// within 10 seconds holds it back.
bool loss_alarm(const RateStats& stats, std::uint64_t now_us, const AlarmInputs& inputs) noexcept;

// One receive-rate sample of the rate controller: seven words.
struct RateSample {
    std::uint64_t time_us{0};
    std::uint64_t bytes_received{0};  // word 1
    std::uint64_t duration_us{0};     // word 2
    std::uint64_t received{0};        // word 3: entries in the report
    std::uint64_t lost{0};            // word 4
    double loss_fraction{0.0};
    std::uint64_t bytes_sent{0};
};

// One (time, delay) point of the delay trend.
struct DelayPoint {
    double x{0.0};
    double y{0.0};
};

std::pair<std::uint64_t, std::uint64_t> sum_words_1_2(const std::deque<RateSample>& samples) noexcept;
std::pair<std::uint64_t, std::uint64_t> sum_words_3_4(const std::deque<RateSample>& samples) noexcept;
// (Σx, Σy)
std::pair<double, double> sum_pairs(const std::deque<DelayPoint>& points) noexcept;
// (Σ(x - mean_x)(y - mean_y), Σ(x - mean_x)²)
std::pair<double, double> centred_products(const std::deque<DelayPoint>& points, double mean_x,
                                           double mean_y) noexcept;
// Σ(y - ((x - c)·b + a))²
double residual_squares(const std::deque<DelayPoint>& points, double a, double b, double c) noexcept;

}  // namespace qm::session::rate
