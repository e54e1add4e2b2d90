/*
 * Samples GPU engine counters on a background thread and publishes the load caused by other
 * processes in hundredths of a percent. Each round sums the counter items per key, takes the
 * largest sum and stores it in an atomic. The thread is detached, so it shares a stop state with
 * the sampler handle, and that state's mutex orders the last publication against the stop.
 */
#include "media/gpu_load.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "media/linux/gpu_fdinfo.hpp"
#include "sys/thread.hpp"

namespace qm::media {

std::atomic<std::uint32_t>& published_gpu_load() noexcept {
    static std::atomic<std::uint32_t> value{kNoGpuLoad};
    return value;
}

// Splits a name such as pid_1234_luid_0x1_engtype_3D into pid 1234 and key luid_0x1, so engine
// types under one key add up later. Without an engine type the key is everything after the pid
// part.
std::optional<GpuEngineInstance> parse_gpu_engine_instance(std::string_view name) {
    constexpr std::string_view kPid = "pid_", kLuid = "luid_", kEngtype = "_engtype_";
    if (!name.starts_with(kPid)) return std::nullopt;
    const auto digits_end = name.find('_', kPid.size());
    if (digits_end == std::string_view::npos || digits_end == kPid.size()) return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : name.substr(kPid.size(), digits_end - kPid.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value stays far from overflow however long the
        // digit run is.
        if (pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    const auto rest = name.substr(digits_end + 1);
    if (!rest.starts_with(kLuid)) return std::nullopt;
    const auto end = rest.find(kEngtype);
    return GpuEngineInstance{static_cast<std::uint32_t>(pid), rest.substr(0, end)};
}

std::optional<double> busiest_engine_load(const std::vector<GpuCounterItem>& items, std::uint32_t own_pid,
                                          std::vector<std::pair<std::string, double>>& sums) {
    // Sums are kept in the order their keys first appear; their strings are reused between readings.
    std::size_t used = 0;
    for (const auto& item : items) {
        if (!item.valid) continue;
        const auto instance = parse_gpu_engine_instance(item.name);
        if (!instance) continue;
        // Own and non-finite items count as 0 but still create a key, so a reading with only those
        // gives 0 rather than no reading.
        const double value =
            instance->pid == own_pid || !std::isfinite(item.value) ? 0.0 : std::max(item.value, 0.0);
        std::size_t i = 0;
        while (i < used && sums[i].first != instance->key) ++i;
        if (i == used) {
            // Slots past the used ones are left over from earlier readings and are taken again
            // with their sum reset.
            if (used == sums.size()) sums.emplace_back();
            sums[used].first.assign(instance->key);
            sums[used].second = 0.0;
            ++used;
        }
        sums[i].second += value;
    }
    if (used == 0) return std::nullopt;
    double best = 0.0;
    for (std::size_t i = 0; i < used; ++i) {
        if (sums[i].second > best) best = sums[i].second;  // a NaN sum never wins
    }
    return std::min(best, 100.0);
}

// A reading of 37.256 percent becomes 3726 and 100 percent becomes 10000.
std::uint32_t gpu_load_value(std::optional<double> reading) noexcept {
    if (!reading) return kNoGpuLoad;
    const double clamped = std::clamp(*reading, 0.0, 100.0);
    return static_cast<std::uint32_t>(std::round(clamped * 100.0));
}

namespace {

void publish(GpuLoadStopState& state, std::uint32_t value, bool& stopped) {
    std::lock_guard lock(state.mutex);
    // Tested under the same mutex that the stop holds, so no late sample can replace the
    // kNoGpuLoad it wrote.
    if (state.stopped) {
        stopped = true;
        return;
    }
    state.out->store(value, std::memory_order_relaxed);
}

void run_sampler(rt::ThreadReceiver<std::uint8_t> stop, std::shared_ptr<GpuLoadStopState> state,
                 std::unique_ptr<GpuEngineCounters> counters, std::chrono::nanoseconds period) {
    // Below normal priority: a failure is ignored (niceness is per thread on Linux).
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
    // Ends without publishing, so the output keeps its earlier value.
    if (!counters || !counters->open()) return;
    (void)counters->collect();  // the base sample of the first rate
    const auto own_pid = static_cast<std::uint32_t>(getpid());
    std::vector<GpuCounterItem> items;
    std::vector<std::pair<std::string, double>> sums;
    for (;;) {
        auto message = stop.recv_for(period);
        // Only a timeout leads to another round; a message or a closed channel ends the thread.
        if (message || message.error() != rt::RtError::Timeout) break;
        std::optional<double> reading;
        // A failed step leaves the reading empty, which publishes kNoGpuLoad and keeps the thread
        // going.
        if (counters->collect() && counters->read(items)) reading = busiest_engine_load(items, own_pid, sums);
        bool stopped = false;
        publish(*state, gpu_load_value(reading), stopped);
        if (stopped) break;
    }
}

}  // namespace

GpuLoadSampler start_gpu_load_sampler(GpuLoadOptions options) {
    auto state = std::make_shared<GpuLoadStopState>();
    state->out = options.out ? options.out : &published_gpu_load();
    if (options.fail_thread_start) return GpuLoadSampler(std::nullopt, std::move(state));
    auto [stop_tx, stop_rx] = rt::thread_channel<std::uint8_t>(1);
    auto make = options.make_counters ? std::move(options.make_counters)
                                      : [] { return std::unique_ptr<GpuEngineCounters>(make_drm_fdinfo_counters()); };
    // The counters are made on the new thread, so making and opening them does not hold up the
    // caller.
    auto thread = sys::NamedThread::start(
        "media-gpuload",
        [stop = std::move(stop_rx), state, make = std::move(make), period = options.period]() mutable {
            run_sampler(std::move(stop), std::move(state), make(), period);
        });
    if (!thread) return GpuLoadSampler(std::nullopt, std::move(state));
    thread->detach();
    return GpuLoadSampler(std::move(stop_tx), std::move(state));
}

void stop_gpu_load_sampler(GpuLoadSampler sampler) {
    if (sampler.stop_state_) {
        // The thread is not joined. Once this block is left it no longer writes to the output,
        // even if a reading is still under way.
        std::lock_guard lock(sampler.stop_state_->mutex);
        sampler.stop_state_->stopped = true;
        sampler.stop_state_->out->store(kNoGpuLoad, std::memory_order_relaxed);
    }
    sampler.stop_sender_.reset();  // the thread's wait ends at once
    sampler.stop_state_.reset();
}

}  // namespace qm::media
