/*
 * Bounds both queues by payload bytes: a push evicts from the front until the new datagram fits,
 * and each change to a queue adjusts `bytes_` to match.
 */
#include "p2p/datagram_queue.hpp"

#include <cassert>
#include <utility>

namespace qm::p2p {

std::expected<std::size_t, DatagramError> DatagramSendQueue::push(SharedBytes payload) {
    assert(payload);
    // This check also keeps the loop below from emptying the queue and reading a missing front.
    // With capacity 100 and 40 and 50 queued, pushing 30 evicts the 40 and returns 1.
    if (payload->size() > capacity_) return std::unexpected(DatagramError::TooLarge);
    std::size_t evicted = 0;
    while (bytes_ + payload->size() > capacity_) {
        bytes_ -= queue_.front()->size();
        queue_.pop_front();
        ++evicted;
    }
    bytes_ += payload->size();
    queue_.push_back(std::move(payload));
    return evicted;
}

// The queue must not be empty.
void DatagramSendQueue::pop() {
    bytes_ -= queue_.front()->size();
    queue_.pop_front();
}

void DatagramSendQueue::clear() {
    queue_.clear();
    bytes_ = 0;
}

std::size_t DatagramReceiveQueue::push(std::span<const std::uint8_t> payload) {
    if (payload.size() > capacity_) return 1;
    std::size_t dropped = 0;
    while (bytes_ + payload.size() > capacity_) {
        bytes_ -= queue_.front().size();
        queue_.pop_front();
        ++dropped;
    }
    queue_.emplace_back(payload.begin(), payload.end());
    bytes_ += payload.size();
    return dropped;
}

std::optional<Bytes> DatagramReceiveQueue::pop() {
    if (queue_.empty()) return std::nullopt;
    Bytes out = std::move(queue_.front());
    queue_.pop_front();
    // The size comes from `out`, since the front was moved from.
    bytes_ -= out.size();
    return out;
}

}  // namespace qm::p2p
