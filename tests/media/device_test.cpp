/*
 * Checks how an adapter is chosen for capture and how a CPU image device creates, clears and
 * copies images. ScriptedAdapters stands in for the system's adapter list, so the tests can set
 * memory sizes, monitors and failures; adapter_for_source turns a window or display into a LUID,
 * which create_capture_device takes as its preference. LinuxAdapters is run on a made-up directory
 * tree, so the result does not depend on the machine's own graphics hardware.
 */
#include "media/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "media/linux/cpu_device.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Field;

// Adapters, their monitors and the windows' monitors as a test sets them.
struct ScriptedAdapters final : AdapterSystem {
    std::vector<AdapterEntry> list;
    // When set, the walk fails with this error even if the list has entries.
    std::optional<MediaError> walk_error;
    std::map<std::uint64_t, std::vector<std::uint64_t>> monitors;  // by LUID
    // Window handle to monitor; a window without an entry has no monitor, which is how a hidden
    // window is played.
    std::map<std::uint64_t, std::uint64_t> window_monitor;
    bool vendor_readable{true};
    // LUIDs in the order they were opened, so a test can prove that a refused choice opened
    // nothing.
    std::vector<std::uint64_t> opened;

    std::expected<std::vector<AdapterEntry>, MediaError> adapters() override {
        if (walk_error) return std::unexpected(*walk_error);
        return list;
    }
    // operator[] adds an empty list for an adapter the test did not mention, so such an adapter
    // simply has no monitors.
    std::vector<std::uint64_t> monitors_of(const AdapterEntry& a) override { return monitors[a.luid]; }
    std::optional<std::uint64_t> monitor_of_window(std::uint64_t w) override {
        if (auto it = window_monitor.find(w); it != window_monitor.end()) return it->second;
        return std::nullopt;
    }
    // Lets a test make the vendor unreadable although the list entry still carries one.
    std::optional<std::uint32_t> vendor_of(const AdapterEntry& a) override {
        if (!vendor_readable) return std::nullopt;
        return a.vendor_id;
    }
    // Opening succeeds with a CPU device whatever the adapter, since the tests look at which
    // adapter was picked and not at what it draws.
    std::expected<std::shared_ptr<ImageDevice>, MediaError> open_device(const AdapterEntry& a) override {
        opened.push_back(a.luid);
        return std::make_shared<CpuDevice>();
    }
};

constexpr std::uint64_t kBasic = 0x10, kSmall = 0x20, kBig = 0x30, kTwin = 0x40;

TEST(CaptureDevice, ChoosesThePreferredHardwareAdapterElseTheLargestMemory) {
    ScriptedAdapters system;
    // The shifts are gibibytes: 2 for kSmall and 8 for both kBig and kTwin. The tie is deliberate,
    // and kBig has to win it because it stands first.
    system.list = {{kBasic, 0, true, 0x1414}, {kSmall, 2ull << 30, false, 0x8086}, {kBig, 8ull << 30, false, 0x10de},
                   {kTwin, 8ull << 30, false, 0x1002}};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> preferred;
        std::uint64_t chosen;
    };
    // A preference counts only if it names a listed hardware adapter. kSmall then wins despite
    // having less memory, while a software or vanished LUID falls back to the largest memory,
    // kBig.
    const Case cases[] = {
        {"preferred hardware adapter", kSmall, kSmall},
        {"preferred software adapter is ignored", kBasic, kBig},
        {"no preference: most memory, the first of equals", std::nullopt, kBig},
        {"preferred adapter gone", 0x99, kBig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(create_capture_device(system, c.preferred),
                    HoldsValue(Field(&CaptureDevice::adapter_luid, c.chosen)));
    }
    // An unreadable vendor does not block the choice; the device is still made and reports vendor
    // 0.
    system.vendor_readable = false;
    EXPECT_THAT(create_capture_device(system, kSmall), HoldsValue(Field(&CaptureDevice::vendor_id, 0u)));
}

TEST(CaptureDevice, NoHardwareAdapterAndFailedWalksAreErrors) {
    ScriptedAdapters system;
    EXPECT_THAT(create_capture_device(system, std::nullopt),
                HoldsError(MediaError::not_supported("no hardware GPU")));
    // Even when asked for by LUID, a software adapter is not accepted as the only candidate.
    system.list = {{kBasic, 0, true, 0x1414}};
    EXPECT_THAT(create_capture_device(system, kBasic), HoldsError(MediaError::not_supported("no hardware GPU")));
    // The walk's own error must come out unchanged, not turned into the "no hardware GPU" answer.
    system.walk_error = capture_failure("IDXGIAdapter1::GetDesc1", hresult::kFail);
    EXPECT_THAT(create_capture_device(system, std::nullopt), HoldsError(*system.walk_error));
    EXPECT_TRUE(system.opened.empty());
}

TEST(CaptureDevice, TheSourcesMonitorNamesTheAdapterSoftwareOrNot) {
    ScriptedAdapters system;
    system.list = {{kBasic, 0, true, 0}, {kBig, 8ull << 30, false, 0x10de}};
    system.monitors = {{kBasic, {501}}, {kBig, {502, 503}}};
    // Window 9 has an entry that reads 0, which must count as no monitor just like window 6, which
    // has none.
    system.window_monitor = {{7, 501}, {8, 503}, {9, 0}};
    struct Case {
        const char* name;
        CaptureTargetKind kind;
        std::uint64_t handle;
        std::optional<std::uint64_t> luid;
    };
    // A window goes through two lookups: 8 gives monitor 503, which is the second one of kBig. A
    // display's handle is the monitor itself. The synthetic source reuses 502, a real monitor, to
    // show that its handle is not looked up.
    const Case cases[] = {
        {"window on the software adapter's monitor", CaptureTargetKind::Window, 7, kBasic},
        {"window on the second output", CaptureTargetKind::Window, 8, kBig},
        {"hidden window without a monitor", CaptureTargetKind::Window, 6, std::nullopt},
        {"window whose monitor reads 0", CaptureTargetKind::Window, 9, std::nullopt},
        {"display", CaptureTargetKind::Display, 502, kBig},
        {"display of all bits set", CaptureTargetKind::Display, ~0ull, std::nullopt},
        {"unknown display", CaptureTargetKind::Display, 999, std::nullopt},
        {"synthetic source", CaptureTargetKind::Synthetic, 502, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adapter_for_source(system, c.kind, c.handle), c.luid);
    }
    // The software adapter's LUID is no preference that create_capture_device keeps.
    EXPECT_THAT(create_capture_device(system, adapter_for_source(system, CaptureTargetKind::Window, 7)),
                HoldsValue(Field(&CaptureDevice::adapter_luid, kBig)));
    // A failed walk yields no preference instead of an error: display 502 found kBig a moment ago
    // and now finds nothing.
    system.walk_error = MediaError::device_lost();
    EXPECT_EQ(adapter_for_source(system, CaptureTargetKind::Display, 502), std::nullopt);
}

TEST(LinuxAdapters, ListsRenderNodesInOrderThenTheCpuAdapter) {
    const auto root = std::filesystem::temp_directory_path() / ("qm-adapters-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "dri");
    // Node 129 is created before 128 so that the expected order has to come from sorting. card0
    // and renderDx must be passed over, as neither is "renderD" followed by a number.
    for (const char* name : {"renderD129", "renderD128", "card0", "renderDx"}) std::ofstream(root / "dri" / name);
    // Only node 128 gets a vendor file, leaving 129 to show what a missing one gives.
    std::filesystem::create_directories(root / "drm/renderD128/device");
    std::ofstream(root / "drm/renderD128/device/vendor") << "0x8086\n";

    LinuxAdapterOptions options{.dev_dri = root / "dri", .sys_class_drm = root / "drm"};
    // Supplies the monitor list, with 77 as its one entry.
    options.monitors = [] { return std::vector<std::uint64_t>{77}; };
    LinuxAdapters system(options);
    const auto adapters = system.adapters();
    ASSERT_THAT(adapters, HoldsValue());
    ASSERT_EQ(adapters->size(), 3u);
    // The node number sits in the low bits above a base of 0x1'0000'0000: 128 is 0x80 and 129 is
    // 0x81.
    EXPECT_EQ((*adapters)[0].luid, 0x1'0000'0080u);
    EXPECT_EQ((*adapters)[0].vendor_id, 0x8086u);
    EXPECT_EQ((*adapters)[1].luid, 0x1'0000'0081u);
    EXPECT_EQ((*adapters)[1].vendor_id, 0u);  // unreadable vendor
    EXPECT_EQ((*adapters)[2].luid, kCpuAdapterLuid);
    // The first render node shows the X server's monitors and is chosen by a display source.
    EXPECT_EQ(adapter_for_source(system, CaptureTargetKind::Display, 77), 0x1'0000'0080u);

    // A missing dri directory is no error, just an empty list of nodes. The CPU adapter is then
    // accepted without a preference, so it must not be listed as a software adapter, which would
    // be refused.
    LinuxAdapters cpu_only(LinuxAdapterOptions{.dev_dri = root / "none"});
    EXPECT_THAT(create_capture_device(cpu_only, std::nullopt),
                HoldsValue(Field(&CaptureDevice::adapter_luid, kCpuAdapterLuid)));
    // Designated initialisers have to follow the order in which the members are declared.
    LinuxAdapters nothing(LinuxAdapterOptions{.cpu_adapter = false, .dev_dri = root / "none"});
    EXPECT_THAT(create_capture_device(nothing, std::nullopt), HoldsError(MediaError::not_supported("no hardware GPU")));
    std::filesystem::remove_all(root);
}

TEST(ImageDevice, ImagesCopiesAndClearsBehaveAsTheCaptureRoadNeeds) {
    CpuDevice device;
    EXPECT_THAT(device.create_image({0, 4}, PixelFormat::Bgra, 0),
                HoldsError(MediaError::invalid_config("empty texture size")));
    auto nv12 = device.create_image({8, 4}, PixelFormat::Nv12, kBindRenderTarget);
    ASSERT_THAT(nv12, HoldsValue());
    // Clear values are fractions of 255, so 40 / 255 must come back as the byte 40.
    ASSERT_THAT(device.clear_plane(**nv12, PlaneView::Luma, {40 / 255.0f}), HoldsValue());
    ASSERT_THAT(device.clear_plane(**nv12, PlaneView::Chroma, {128 / 255.0f, 128 / 255.0f}), HoldsValue());
    // Row 3, byte 7 is the last luma byte of the 8x4 picture. Its chroma plane has two rows, so
    // row 1, byte 7 is the last one there; both show that the clear covered the plane to its end.
    EXPECT_EQ((*nv12)->plane(0)[3 * (*nv12)->stride(0) + 7], 40);
    EXPECT_EQ((*nv12)->plane(1)[1 * (*nv12)->stride(1) + 7], 128);
    EXPECT_THAT(device.clear_plane(**nv12, PlaneView::Bgra, {}), HoldsError());

    auto big = device.create_image({16, 16}, PixelFormat::Bgra, 0);
    auto small = device.create_image({8, 8}, PixelFormat::Bgra, 0);
    ASSERT_THAT(device.clear_plane(**big, PlaneView::Bgra, {1, 0, 0, 1}), HoldsValue());
    // A region larger than the target is cut to it.
    ASSERT_THAT(device.copy_region(**small, **big, {16, 16}), HoldsValue());
    // The first clear component lands in a pixel's first byte. Reading it at pixel (7, 7) shows
    // that the cut copy still filled the small image to its last corner.
    EXPECT_EQ((*small)->plane(0)[7 * (*small)->stride(0) + 7 * 4], 255);
    // Copying between different pixel formats is refused, not converted.
    EXPECT_THAT(device.copy_region(**small, **nv12, {8, 4}), HoldsError());
}

}  // namespace
}  // namespace qm::media
