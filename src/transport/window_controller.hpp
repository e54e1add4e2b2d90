#pragma once
// The application's congestion window for the p2p layer's controller slot.
//
// WindowController never reacts to loss. AppPaced sizes the window as three bandwidth-delay products of the
// send rate recorded in the connection's media link and the last round-trip time, clamped to 1 MiB..256 MiB;
// Fixed keeps one window. The p2p layer runs ngtcp2's BBR underneath and sends no new data while bytes in
// flight reach min(ngtcp2's window, this window), so the effective window is the smaller of the two.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "p2p/config.hpp"
#include "rt/once_cell.hpp"
#include "transport/tuning.hpp"

namespace qm::transport {

class MediaLink;

// Where an app-paced controller reads its connection's send rate: a set-once weak reference to the link.
class ConnRate {
  public:
    // The first link set wins; later calls change nothing.
    void set_link(const std::weak_ptr<MediaLink>& link);
    bool has_link() const noexcept { return link_.is_set(); }
    // The link's send rate in bits per second; 0 while no link is set or once it is gone.
    std::uint32_t rate_bps() const;

  private:
    rt::OnceCell<std::weak_ptr<MediaLink>> link_;
};

inline constexpr std::uint64_t kMinAppPacedWindow = 1'048'576;
inline constexpr std::uint64_t kMaxAppPacedWindow = 268'435'456;

struct FixedWindow {
    std::uint64_t window;
};
struct AppPaced {
    std::shared_ptr<ConnRate> rate;
};
using WindowMode = std::variant<FixedWindow, AppPaced>;

// Three bandwidth-delay products of `rate_bps` over `srtt`, clamped to 1 MiB..256 MiB.
std::uint64_t app_paced_window(std::uint32_t rate_bps, std::chrono::nanoseconds srtt) noexcept;

class WindowController final : public p2p::WindowController {
  public:
    WindowController(WindowMode mode, std::chrono::nanoseconds initial_rtt);

    void on_ack(std::chrono::nanoseconds rtt) override { srtt_ = rtt; }
    void on_ack_batch_end() override { recompute(); }
    std::uint64_t window() const override { return window_; }

    // Loss, congestion and MTU events change nothing.
    void on_congestion_event() noexcept {}
    std::unique_ptr<WindowController> clone() const { return std::make_unique<WindowController>(*this); }
    std::chrono::nanoseconds srtt() const noexcept { return srtt_; }
    const WindowMode& mode() const noexcept { return mode_; }
    // "WindowController { mode: AppPaced(ConnRate { shared: ... }), srtt: 30ms, window: 1048576 }"
    std::string debug_text() const;

  private:
    void recompute();
    WindowMode mode_;
    std::chrono::nanoseconds srtt_;
    std::uint64_t window_{kMinAppPacedWindow};
};

// The factory bind, the accept loop and the dial each build: a fixed window clamped to 1..2^28 (and `rate`
// released), or the app-paced mode sharing `rate` with every controller it makes.
p2p::WindowControllerFactory make_window_controller_factory(const CongestionChoice& cc,
                                                            std::chrono::nanoseconds initial_rtt,
                                                            std::shared_ptr<ConnRate> rate);

}  // namespace qm::transport
