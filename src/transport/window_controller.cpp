/*
 * Computes the congestion window from a send rate and a round-trip time, or keeps a fixed one. The
 * factory copies its mode into each controller; on_ack stores the latest round trip and
 * on_ack_batch_end recomputes, so a changed send rate takes effect at the next batch end.
 * App-paced controllers share one ConnRate, so a link set after they were made still reaches them.
 */
#include "transport/window_controller.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "transport/media_link.hpp"

namespace qm::transport {

void ConnRate::set_link(const std::weak_ptr<MediaLink>& link) { (void)link_.set(link); }

std::uint32_t ConnRate::rate_bps() const {
    const auto* weak = link_.get();
    if (weak == nullptr) return 0;
    // Locking keeps the link alive while its rate is read; ConnRate itself never prolongs its
    // life.
    auto link = weak->lock();
    return link ? link->send_rate_bps() : 0;
}

std::uint64_t app_paced_window(std::uint32_t rate_bps, std::chrono::nanoseconds srtt) noexcept {
    const auto micros = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(srtt).count());
    // 8'000'000 turns bit-microseconds into bytes: 200 Mbit/s over 100 ms gives 200000000 * 100000
    // * 3 / 8000000 = 7500000. The product can pass 64 bits, hence the 128-bit type.
    const unsigned __int128 w = static_cast<unsigned __int128>(rate_bps) * static_cast<std::uint64_t>(micros) * 3 /
                                8'000'000;
    // Compared before narrowing, so the cast below cannot cut off high bits. A zero rate or round
    // trip ends at the minimum.
    if (w >= kMaxAppPacedWindow) return kMaxAppPacedWindow;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(w), kMinAppPacedWindow);
}

WindowController::WindowController(WindowMode mode, std::chrono::nanoseconds initial_rtt)
    : mode_(std::move(mode)), srtt_(initial_rtt) {
    recompute();
}

void WindowController::recompute() {
    if (const auto* fixed = std::get_if<FixedWindow>(&mode_)) {
        window_ = fixed->window;
        return;
    }
    const auto& paced = std::get<AppPaced>(mode_);
    window_ = app_paced_window(paced.rate ? paced.rate->rate_bps() : 0, srtt_);
}

std::string WindowController::debug_text() const {
    std::string mode;
    if (const auto* fixed = std::get_if<FixedWindow>(&mode_)) {
        mode = fmt::format("Fixed({})", fixed->window);
    } else {
        const auto& paced = std::get<AppPaced>(mode_);
        // has_link tells whether a link was ever set, so this still reads Some(link) after the
        // link is gone.
        mode = fmt::format("AppPaced(ConnRate {{ shared: {} }})",
                           paced.rate && paced.rate->has_link() ? "Some(link)" : "None");
    }
    return fmt::format("WindowController {{ mode: {}, srtt: {}ns, window: {} }}", mode, srtt_.count(), window_);
}

p2p::WindowControllerFactory make_window_controller_factory(const CongestionChoice& cc,
                                                            std::chrono::nanoseconds initial_rtt,
                                                            std::shared_ptr<ConnRate> rate) {
    WindowMode mode;
    if (cc.fixed_window) {
        // A fixed window of 0 becomes 1 here.
        mode = FixedWindow{std::clamp<std::uint64_t>(*cc.fixed_window, 1, kMaxFixedWindow)};
        rate.reset();
    } else {
        mode = AppPaced{std::move(rate)};
    }
    return [mode, initial_rtt]() -> std::unique_ptr<p2p::WindowController> {
        return std::make_unique<WindowController>(mode, initial_rtt);
    };
}

}  // namespace qm::transport
