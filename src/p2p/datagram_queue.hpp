#pragma once
// The connection's own datagram queues, each bounded by the bytes of the payloads it holds.
//
// - The send queue keeps what waits for a packet. A datagram that would overflow it pushes out the oldest
//   queued ones, as many as needed (media datagrams go stale; the newest matter most); push() returns how
//   many went. A payload larger than the whole queue is refused with TooLarge and changes nothing.
// - The receive queue keeps what the application has not read. A datagram that would overflow it pushes
//   out the oldest unread ones; one larger than the whole queue is dropped itself. push() returns how many
//   datagrams were dropped either way.
// - Payloads leave in arrival order. Nothing here is thread-safe.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <span>

#include "p2p/bytes.hpp"
#include "p2p/error.hpp"

namespace qm::p2p {

class DatagramSendQueue {
  public:
    explicit DatagramSendQueue(std::size_t capacity) : capacity_(capacity) {}

    // Queues a non-null payload; the number of older datagrams pushed out.
    std::expected<std::size_t, DatagramError> push(SharedBytes payload);
    bool empty() const { return queue_.empty(); }
    const SharedBytes& front() const { return queue_.front(); }
    void pop();  // the front datagram went into a packet, or was given up
    void clear();

    std::size_t queued_bytes() const { return bytes_; }
    std::size_t capacity() const { return capacity_; }

  private:
    std::size_t capacity_;
    std::deque<SharedBytes> queue_;
    std::size_t bytes_{0};
};

class DatagramReceiveQueue {
  public:
    explicit DatagramReceiveQueue(std::size_t capacity) : capacity_(capacity) {}

    // Keeps a copy of `payload`; the number of datagrams dropped to stay within the capacity.
    std::size_t push(std::span<const std::uint8_t> payload);
    std::optional<Bytes> pop();
    bool empty() const { return queue_.empty(); }

    std::size_t queued_bytes() const { return bytes_; }
    std::size_t capacity() const { return capacity_; }

  private:
    std::size_t capacity_;
    std::deque<Bytes> queue_;
    std::size_t bytes_{0};
};

}  // namespace qm::p2p
