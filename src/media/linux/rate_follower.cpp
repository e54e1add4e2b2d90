#include "media/linux/rate_follower.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::media {
namespace {

// Each frame moves the correction by this power of the measured ratio: about a third of a shortfall is
// made up within a second at 60 frames per second, slow enough that the half-second window's lag does not
// make it swing.
constexpr double kGain = 0.02;

}  // namespace

RateFollower::RateFollower(std::uint32_t fps, std::uint32_t requested)
    : fps_(std::max<std::uint32_t>(fps, 1)),
      requested_(requested),
      ratios_(std::max<std::uint32_t>(fps_ / 2, 1)) {}

void RateFollower::request(std::uint32_t requested) {
    if (requested == requested_) return;
    requested_ = requested;
    frames_since_change_ = 0;
}

std::uint32_t RateFollower::commanded() const noexcept {
    const double rate = std::round(static_cast<double>(requested_) * correction_);
    return static_cast<std::uint32_t>(
        std::min(rate, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::uint32_t RateFollower::on_frame(std::size_t bytes) {
    if (requested_ == 0) return commanded();
    const double wanted_bits = static_cast<double>(requested_) / fps_;
    ratios_[next_] = static_cast<double>(bytes) * 8.0 / wanted_bits;
    next_ = (next_ + 1) % ratios_.size();
    filled_ = std::min(filled_ + 1, ratios_.size());
    if (frames_since_change_ < ratios_.size()) ++frames_since_change_;
    if (filled_ == ratios_.size() && frames_since_change_ >= ratios_.size()) {
        double sum = 0;
        for (double r : ratios_) sum += r;
        const double delivered = sum / static_cast<double>(ratios_.size());
        if (delivered > 0)
            correction_ *= std::pow(1.0 / delivered, kGain);
        else
            correction_ *= std::pow(kMaxCorrection, kGain);  // nothing came out: ask for more
        correction_ = std::clamp(correction_, kMinCorrection, kMaxCorrection);
    }
    return commanded();
}

}  // namespace qm::media
