/*
 * Lists the machine's render nodes plus an optional CPU adapter, and implements a device whose
 * queries are complete at once. A render node's adapter number carries its minor number, so
 * vendor_of can find the sysfs entry again from the number alone. adapters() reads the directories
 * afresh at every call.
 */
#include "media/linux/cpu_device.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "media/linux/swscale_processor.hpp"

namespace qm::media {

namespace {

// Holds nothing, because end does no work and read reports Signalled at once.
struct CpuQuery final : Query {};

// Added to the minor number to form the adapter number: renderD128 becomes 0x1'0000'0080.
constexpr std::uint64_t kRenderNodeLuidBase = 0x1'0000'0000;

// The minor number of "renderD128", or nothing for other names.
std::optional<std::uint32_t> render_minor(const std::string& name) {
    constexpr std::string_view prefix = "renderD";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::uint32_t minor = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, minor);
    // from_chars stops at the first non-digit, so the end check refuses names such as
    // "renderD128x".
    if (error != std::errc{} || end != last || first == last) return std::nullopt;
    return minor;
}

// "0x8086\n" from sysfs.
std::optional<std::uint32_t> read_vendor(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || !text.starts_with("0x")) return std::nullopt;
    std::uint32_t vendor = 0;
    // Starts after "0x", which from_chars does not skip even in base 16.
    const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), vendor, 16);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return vendor;
}

}  // namespace

std::expected<QueryRef, MediaError> CpuDevice::create_query() { return std::make_shared<CpuQuery>(); }

void CpuDevice::end(Query&) noexcept {}

QueryState CpuDevice::read(Query&, bool) noexcept { return QueryState::Signalled; }

bool CpuDevice::supports_bt709_nv12() const noexcept { return swscale_supports_bgra_to_nv12(); }

std::expected<std::unique_ptr<VideoProcessor>, MediaError> CpuDevice::create_video_processor(ImageSize input,
                                                                                             ImageSize output) {
    return SwscaleProcessor::create(input, output);
}

std::expected<std::vector<AdapterEntry>, MediaError> LinuxAdapters::adapters() {
    std::vector<std::pair<std::uint32_t, std::string>> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(options_.dev_dri, error)) {
        const auto name = entry.path().filename().string();
        if (const auto minor = render_minor(name)) nodes.emplace_back(*minor, name);
    }
    // Directory order is unspecified; sorting by minor number gives a stable first adapter, which
    // monitors_of relies on.
    std::sort(nodes.begin(), nodes.end());
    std::vector<AdapterEntry> out;
    for (const auto& [minor, name] : nodes) {
        AdapterEntry entry;
        entry.luid = kRenderNodeLuidBase + minor;
        entry.vendor_id = read_vendor(options_.sys_class_drm / name / "device" / "vendor").value_or(0);
        out.push_back(entry);
    }
    // Added last, so it is the first adapter only when no render node was found.
    if (options_.cpu_adapter) out.push_back(AdapterEntry{kCpuAdapterLuid, 0, false, 0});
    return out;
}

std::vector<std::uint64_t> LinuxAdapters::monitors_of(const AdapterEntry& adapter) {
    auto all = adapters();
    // Monitors are credited to the first adapter alone; the others get an empty list.
    if (!all || all->empty() || all->front().luid != adapter.luid || !options_.monitors) return {};
    return options_.monitors();
}

std::optional<std::uint64_t> LinuxAdapters::monitor_of_window(std::uint64_t window) {
    if (!options_.monitor_of_window) return std::nullopt;
    return options_.monitor_of_window(window);
}

std::optional<std::uint32_t> LinuxAdapters::vendor_of(const AdapterEntry& adapter) {
    if (adapter.luid == kCpuAdapterLuid) return 0;
    // Checked before the subtraction below, which would wrap for smaller numbers.
    if (adapter.luid < kRenderNodeLuidBase) return std::nullopt;
    const auto name = "renderD" + std::to_string(adapter.luid - kRenderNodeLuidBase);
    return read_vendor(options_.sys_class_drm / name / "device" / "vendor");
}

// Gives a CpuDevice for render nodes as well; the entry is not looked at.
std::expected<std::shared_ptr<ImageDevice>, MediaError> LinuxAdapters::open_device(const AdapterEntry&) {
    return std::make_shared<CpuDevice>();
}

}  // namespace qm::media
