/*
 * Keeps one due time, next_send_, that on_round pushes forward after a paced round and that
 * holds_back and wake_at compare with the caller's clock.
 */
#include "p2p/pacer.hpp"

#include <algorithm>

namespace qm::p2p {

std::size_t Pacer::round_packets(std::size_t limit, std::optional<std::uint64_t> rate) {
    return rate ? std::min(limit, kPacedBurst) : limit;
}

std::uint64_t Pacer::in_flight_cap(std::uint64_t transport_window, std::uint64_t app_window) {
    return std::min(transport_window, app_window);
}

bool Pacer::holds_back(std::uint64_t now, std::uint64_t bytes_in_flight, std::uint64_t app_window) const {
    return bytes_in_flight >= app_window || next_send_ > now;
}

void Pacer::on_round(std::uint64_t now, std::uint64_t app_bytes, std::optional<std::uint64_t> rate) {
    if (!rate || *rate == 0 || app_bytes == 0) return;
    // In 128 bits: bytes times 10^9 leaves 64 bits behind at 18 GB.
    auto drain = static_cast<unsigned __int128>(app_bytes) * 1'000'000'000u / *rate;
    // Example: 12,000 bytes at 1,000,000 bytes per second drain in 12 ms; if next_send_ is already
    // 5 ms ahead of now, it moves to 17 ms ahead.
    next_send_ = std::max(next_send_, now) + static_cast<std::uint64_t>(drain);
}

std::optional<std::uint64_t> Pacer::wake_at(std::uint64_t now) const {
    if (next_send_ > now) return next_send_;
    return std::nullopt;
}

}  // namespace qm::p2p
