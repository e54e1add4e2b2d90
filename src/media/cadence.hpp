#pragma once
// Frame cadence measurement: how evenly a captured source presents its frames against the display refresh.
//
// While the pacer thread asks for it, the capture records the presentation stamp (100 ns units, on the
// monotonic timeline) of every frame it drains. When the pacer ends the measurement, the next drained frame
// runs the analysis, which publishes one number process-wide: the percentage of the measured time lost to
// frame intervals longer than the source's steady cadence (0 for even or regularly patterned delivery), or
// "no result" when the frames are not locked to the refresh or too few are valid.
//
// Threads: `start` and `finish` are called by the pacer thread without any lock; `record` by whoever drains
// the capture, under the capture's mutex. The pacer writes the periods, then the generation, then the
// collect flag; `record` reads the flag first and the generation after it, so a set flag always comes with
// the periods of its own measurement. A changed generation restarts the buffer.
//
// The published result is encoded as nearest((v + 100000) * 100) for v in percent limited to -50000..100
// (so v = value / 100 - 100000), all bits set for no result; `count` grows by one after every write, and a
// reader reads the count before the result.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace qm::media {

inline constexpr std::uint32_t kNoCadenceResult = 0xFFFF'FFFF;
inline constexpr std::size_t kCadenceSamples = 512;

struct CadencePublication {
    std::atomic<std::uint32_t> result{kNoCadenceResult};
    std::atomic<std::uint32_t> count{0};
};

// The process-wide publication that the streamer's statistics read.
CadencePublication& cadence_publication() noexcept;

// The analysis of `stamps` (arrival order, 100 ns units) against the nominal refresh `period` and the
// compositor's `compositor_period` (both 100 ns units): the lost share in percent, or nothing.
std::optional<float> analyse_cadence(std::span<const std::int64_t> stamps, double period,
                                     double compositor_period) noexcept;

// The published form of an analysis result.
std::uint32_t encode_cadence_result(std::optional<float> result) noexcept;
// The percentage a published value stands for, or nothing for kNoCadenceResult.
std::optional<double> decode_cadence_result(std::uint32_t value) noexcept;

class CadenceMeter {
  public:
    explicit CadenceMeter(CadencePublication& out = cadence_publication()) noexcept : out_(&out) {}

    // Pacer thread: begins a measurement against a display of refresh period `period` whose compositor
    // reports `compositor_period` (100 ns units each).
    void start(double period, double compositor_period) noexcept;
    // Pacer thread: ends it; the analysis runs on the next recorded frame.
    void finish() noexcept { collect_.store(false); }

    // Per drained frame, with its stamp (nothing when the stamp could not be read).
    void record(std::optional<std::int64_t> stamp) noexcept;

    bool sampling() const noexcept { return sampling_; }
    std::size_t sample_count() const noexcept { return count_; }

  private:
    CadencePublication* out_;
    std::atomic<double> period_{0.0};
    std::atomic<double> compositor_period_{0.0};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<bool> collect_{false};

    std::array<std::int64_t, kCadenceSamples> samples_{};
    std::size_t count_{0};
    std::uint32_t sample_generation_{0};
    bool sampling_{false};
};

}  // namespace qm::media
