#pragma once
// The CPU image device and the Linux adapter walk.
//
// CpuDevice does its work on the calling thread as it is asked for: copies and clears are memcpy and
// memset, colour conversion is libswscale (swscale_processor.hpp), and a query has signalled as soon as it
// is ended. What a GPU device would do differently: nothing runs asynchronously, so fences never wait, and
// a copy or conversion costs CPU time on the thread that asks for it.
//
// LinuxAdapters lists the DRM render nodes (/dev/dri/renderD*, vendor from sysfs, dedicated memory
// unknown and so 0) in node order, then the CPU adapter unless it is turned off. The X server's monitors
// are shown by the first adapter listed (the first render node drives the display; without one, the CPU
// adapter reads the screen). Every adapter opens a CpuDevice: images stay in system memory, and the LUID
// tells the encoder where to open.

#include <filesystem>
#include <functional>

#include "media/device.hpp"

namespace qm::media {

// LUID of the CPU adapter ("CPU" in ASCII); render nodes have 0x100000000 + their minor number.
inline constexpr std::uint64_t kCpuAdapterLuid = 0x0043'5055;

class CpuDevice : public ImageDevice {
  public:
    std::expected<QueryRef, MediaError> create_query() override;
    void end(Query& query) noexcept override;
    QueryState read(Query& query, bool flush) noexcept override;
    bool supports_bt709_nv12() const noexcept override;
    std::expected<std::unique_ptr<VideoProcessor>, MediaError> create_video_processor(ImageSize input,
                                                                                      ImageSize output) override;
};

struct LinuxAdapterOptions {
    bool cpu_adapter = true;                                 // list the CPU adapter
    std::filesystem::path dev_dri = "/dev/dri";              // where render nodes are found
    std::filesystem::path sys_class_drm = "/sys/class/drm";  // where their vendor ids are read
    // The X server's monitors, and the monitor showing most of a window (from the X11 back end).
    std::function<std::vector<std::uint64_t>()> monitors;
    std::function<std::optional<std::uint64_t>(std::uint64_t)> monitor_of_window;
};

class LinuxAdapters final : public AdapterSystem {
  public:
    explicit LinuxAdapters(LinuxAdapterOptions options = {}) : options_(std::move(options)) {}

    std::expected<std::vector<AdapterEntry>, MediaError> adapters() override;
    std::vector<std::uint64_t> monitors_of(const AdapterEntry& adapter) override;
    std::optional<std::uint64_t> monitor_of_window(std::uint64_t window) override;
    std::optional<std::uint32_t> vendor_of(const AdapterEntry& adapter) override;
    std::expected<std::shared_ptr<ImageDevice>, MediaError> open_device(const AdapterEntry& adapter) override;

  private:
    LinuxAdapterOptions options_;
};

}  // namespace qm::media
