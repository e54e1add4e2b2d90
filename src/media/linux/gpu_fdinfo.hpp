#pragma once
// 3D engine counters from DRM fdinfo: the per-client engine times that DRM drivers publish in
// /proc/<pid>/fdinfo/<fd> for every open DRM file ("drm-driver", "drm-pdev", "drm-client-id",
// "drm-engine-<engine>: <ns> ns").
//
// A sample reads every process's DRM files, counting each client once (several descriptors may share one
// client). A reading is, per (process, device, 3D engine), the engine time used between the last two
// samples divided by the wall time between them, in percent. The 3D engine is "render" (i915, xe),
// "gfx" (amdgpu) or "3d"; other engines (video, copy, compute) are left out. Instances are named
// "pid_<pid>_luid_0x<domain>_0x<bus,dev,fn>_phys_0_eng_0_engtype_3D", with the device's PCI address as
// the adapter part, so that the sampler's parsing and aggregation apply unchanged.
//
// `open` fails when the machine has no DRM device (no /dev/dri entries): the sampler then ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "media/gpu_load.hpp"

namespace qm::media {

struct DrmEngineTime {
    std::string engine;
    std::uint64_t ns{0};
    friend bool operator==(const DrmEngineTime&, const DrmEngineTime&) = default;
};

struct DrmClientUsage {
    std::string driver;
    std::string pdev;  // PCI address, "0000:03:00.0"; empty when the driver gives none
    std::uint64_t client_id{0};
    std::vector<DrmEngineTime> engines;
};

// One fdinfo file's text: nothing unless it names a DRM driver and a client id. Malformed engine lines are
// skipped.
std::optional<DrmClientUsage> parse_drm_fdinfo(std::string_view text);

// Whether an engine name is a 3D engine.
bool is_3d_engine(std::string_view engine) noexcept;

// The adapter part of an instance name for a PCI address: "luid_0x00000000_0x00000310" for
// "0000:03:02.0" (domain; bus << 8 | device << 3 | function); the address's own text when it does not parse.
std::string drm_adapter_key(std::string_view pdev);

class DrmFdinfoCounters final : public GpuEngineCounters {
  public:
    struct Options {
        std::filesystem::path proc = "/proc";
        std::filesystem::path dev_dri = "/dev/dri";
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    };
    DrmFdinfoCounters() : DrmFdinfoCounters(Options{}) {}
    explicit DrmFdinfoCounters(Options options) : options_(std::move(options)) {}

    bool open() override;
    bool collect() override;
    bool read(std::vector<GpuCounterItem>& items) override;

  private:
    using Key = std::tuple<std::uint32_t, std::string, std::uint64_t, std::string>;  // pid, pdev, client, engine
    std::map<Key, std::uint64_t> scan() const;

    Options options_;
    std::map<Key, std::uint64_t> previous_, current_;
    std::optional<std::chrono::steady_clock::time_point> previous_at_, current_at_;
};

std::unique_ptr<GpuEngineCounters> make_drm_fdinfo_counters();

}  // namespace qm::media
