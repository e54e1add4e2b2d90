#pragma once
// The GPU-load sampler: every two seconds, the utilisation of the busiest 3D engine of any GPU in the
// machine, leaving out this process's own share, published as one process-wide number.
//
// `published_gpu_load()` holds 0..10000 (hundredths of a percent) or kNoGpuLoad (no sampler running, no
// reading yet, or the last reading failed); it starts as kNoGpuLoad. Its reader (the streamer) loads it
// without a lock; writers hold the sampler's stop lock, so once `stop_gpu_load_sampler` has returned no
// reading in progress can overwrite the kNoGpuLoad it wrote.
//
// The sampler runs on the detached, below-normal-priority thread "media-gpuload", started and stopped by
// the pacer thread. It reads engine counters from a GpuEngineCounters source (the DRM fdinfo one on Linux,
// linux/gpu_fdinfo.hpp); a source that cannot open (no DRM driver here) ends the thread at once and the
// value stays kNoGpuLoad. Counter instances are named "pid_<pid>_luid_<key...>_engtype_3D"; the engine key
// is the text from "luid_" up to the "_engtype_" after it, and each engine's sum over all other processes
// is what is compared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/thread_channel.hpp"

namespace qm::media {

inline constexpr std::uint32_t kNoGpuLoad = 0xFFFF'FFFF;

std::atomic<std::uint32_t>& published_gpu_load() noexcept;

// One counter instance of one reading: a 3D engine's utilisation by one process, in percent.
struct GpuCounterItem {
    std::string name;
    bool valid{true};  // the counter's status says valid or new data
    double value{0.0};
};

// A source of 3D engine counters.
class GpuEngineCounters {
  public:
    virtual ~GpuEngineCounters() = default;
    // False when there are no such counters on this machine; the sampler then ends.
    virtual bool open() = 0;
    // Takes a sample; the first one only serves as the base of the rates. False: no reading this time.
    virtual bool collect() = 0;
    // The instances of the last sample into `items` (reused between readings). False: no reading.
    virtual bool read(std::vector<GpuCounterItem>& items) = 0;
};

struct GpuEngineInstance {
    std::uint32_t pid{0};
    std::string_view key;  // a view into the parsed name
    friend bool operator==(const GpuEngineInstance&, const GpuEngineInstance&) = default;
};

// "pid_1234_luid_0x0_0x1_phys_0_eng_0_engtype_3D" gives pid 1234 and key "luid_0x0_0x1_phys_0_eng_0";
// nothing when the name does not follow that form.
std::optional<GpuEngineInstance> parse_gpu_engine_instance(std::string_view name);

// The reading of one sample in percent: the largest per-engine sum (invalid items and unparsable names
// skipped; `own_pid`'s values, NaN and infinities count 0, negatives count 0), held to 0..100; nothing when
// no engine was seen. `sums` is scratch space reused between readings.
std::optional<double> busiest_engine_load(const std::vector<GpuCounterItem>& items, std::uint32_t own_pid,
                                          std::vector<std::pair<std::string, double>>& sums);

// The published form of a reading: round(100 * reading), halves away from zero; kNoGpuLoad for none.
std::uint32_t gpu_load_value(std::optional<double> reading) noexcept;

struct GpuLoadStopState {
    std::mutex mutex;
    bool stopped{false};
    std::atomic<std::uint32_t>* out{nullptr};  // where readings go
};

class GpuLoadSampler {
  public:
    GpuLoadSampler() = default;
    GpuLoadSampler(std::optional<rt::ThreadSender<std::uint8_t>> stop_sender, std::shared_ptr<GpuLoadStopState> state)
        : stop_sender_(std::move(stop_sender)), stop_state_(std::move(state)) {}
    GpuLoadSampler(GpuLoadSampler&&) noexcept = default;
    GpuLoadSampler& operator=(GpuLoadSampler&&) noexcept = default;

    bool thread_started() const noexcept { return stop_sender_.has_value(); }

  private:
    friend void stop_gpu_load_sampler(GpuLoadSampler sampler);
    std::optional<rt::ThreadSender<std::uint8_t>> stop_sender_;
    std::shared_ptr<GpuLoadStopState> stop_state_;
};

struct GpuLoadOptions {
    // The counters; the DRM fdinfo source when not given.
    std::function<std::unique_ptr<GpuEngineCounters>()> make_counters;
    std::chrono::nanoseconds period = std::chrono::seconds(2);
    std::atomic<std::uint32_t>* out = nullptr;  // published_gpu_load() when null
    bool fail_thread_start = false;             // for tests: the thread cannot be made
};

// Starts the detached sampler thread. A thread that cannot be made gives a handle without a stop sender; no
// error is reported and the value stays as it was.
GpuLoadSampler start_gpu_load_sampler(GpuLoadOptions options = {});

// Sets `stopped`, writes kNoGpuLoad (under the lock), then wakes the thread. Does not wait for it.
void stop_gpu_load_sampler(GpuLoadSampler sampler);

}  // namespace qm::media
