#pragma once
// Window and monitor capture on an X server through xcb.
//
// A window is captured from its composite pixmap (redirected automatically, so occluded windows still
// draw), a monitor from the root window's rectangle of that RandR monitor; both with shared-memory grabs
// straight into the pool's two buffers, which the pacer's converter then reads without a copy. Frames come
// only when the picture changed: DAMAGE reports changes, and the capture worker grabs at most once per
// minimum update interval while a pool buffer is free. The mouse cursor (XFIXES) is drawn into each grab.
//
// The source is closed when its window is destroyed or its monitor leaves the RandR list. An X server that
// goes away ends the capture with Hresult "X connection" (E_FAIL).
//
// Handles: a window is its X window id; a monitor is the atom of its RandR monitor name (stable while the
// monitor exists).
//
// What differs from a compositor-driven capture: a grab fills only the picture's own rows, so a picture
// smaller than the pool buffer is handed on without a copy; a cursor that only moves produces no frame;
// a window becomes "minimised" when it is unmapped or its WM_STATE says Iconic.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.hpp"

namespace qm::media {

namespace x11 {
struct Connection;
}

// Refresh periods in 100 ns units, 0 where unknown. X11 has no compositor timing of its own: the compositor's
// period is reported as the monitor's.
struct RefreshPeriods {
    double monitor{0.0};
    double compositor{0.0};
};

// The refresh period of a RandR mode: 10^7 / (dot clock / (htotal * vtotal)), with the scan-line count
// doubled for double-scan and halved for interlaced modes; 0 for a rate below 2 Hz or an empty mode.
double refresh_period_of_mode(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                              std::uint32_t mode_flags) noexcept;

class X11CaptureBackend final : public CaptureBackend {
  public:
    // Connects to `display` (DISPLAY when empty). Errors: NotSupported "Windows.Graphics.Capture" when the
    // server cannot be reached or lacks MIT-SHM, Composite, DAMAGE, XFIXES or RandR 1.5.
    static std::expected<std::unique_ptr<X11CaptureBackend>, MediaError> connect(const std::string& display = {});
    ~X11CaptureBackend() override;

    // Errors: SourceNotFound (no such window or monitor, or an input-only window); NotSupported "capture of
    // fewer than 24 bits a pixel" (a window or screen whose pixels would not read as BGRA); InvalidConfig
    // "Quillmere can't stream its own windows" (the window's _NET_WM_PID is this process); NotSupported
    // "Windows.Graphics.Capture" when a connection for the capture cannot be made.
    std::expected<std::unique_ptr<CaptureSession>, MediaError> open(CaptureTarget target,
                                                                   const std::shared_ptr<ImageDevice>& device) override;

    // For the adapter walk: the monitors (name atoms), and the monitor showing most of a window (nothing
    // for an unmapped or unknown window).
    std::vector<std::uint64_t> monitors();
    std::optional<std::uint64_t> monitor_of_window(std::uint64_t window);
    // The refresh periods of the monitor that shows the target (a window's is the one showing most of it,
    // else the first listed). Xvfb's modes carry no timings: 0 there.
    RefreshPeriods refresh_periods(CaptureTarget target);

  private:
    explicit X11CaptureBackend(std::shared_ptr<x11::Connection> connection, std::string display)
        : connection_(std::move(connection)), display_(std::move(display)) {}
    std::shared_ptr<x11::Connection> connection_;
    std::string display_;
};

}  // namespace qm::media
