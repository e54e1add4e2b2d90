#pragma once
// The frames waiting to be written to one relay client, bounded in bytes. A client that reads too slowly
// loses the newest packets once its queue is full (QUIC recovers them as losses); the relay's memory per
// client never exceeds the bound.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qm::p2p::relay {

class OutQueue {
public:
    explicit OutQueue(std::size_t max_bytes) noexcept : max_bytes_(max_bytes) {}

    // Queues one encoded frame; false (nothing queued) when it does not fit.
    bool push(std::vector<std::uint8_t> frame);

    // Moves up to `max_bytes` of whole frames (at least one when any is queued) into one buffer for one
    // write; empty when nothing is queued.
    std::vector<std::uint8_t> take(std::size_t max_bytes);

    std::size_t bytes() const noexcept { return bytes_; }
    bool empty() const noexcept { return frames_.empty(); }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    std::size_t max_bytes_;
    std::size_t bytes_{0};
    std::uint64_t dropped_{0};
    std::deque<std::vector<std::uint8_t>> frames_;
};

}  // namespace qm::p2p::relay
