#pragma once
// How many more bytes of datagrams a sender may hand to a connection now: the connection's free datagram
// send-buffer space less 32 bytes of headroom, never below zero. Read without waiting; never fails.

#include <cstddef>

#include "p2p/quic.hpp"

namespace qm::transport {

inline constexpr std::size_t kDatagramSendHeadroom = 32;

// From the buffer's size and the bytes queued in it: (size − queued − 32), 0 when that would be negative.
constexpr std::size_t datagram_send_space(std::size_t buffer_size, std::size_t queued) noexcept {
    const std::size_t free = queued >= buffer_size ? 0 : buffer_size - queued;
    return free <= kDatagramSendHeadroom ? 0 : free - kDatagramSendHeadroom;
}

inline std::size_t datagram_send_space(const p2p::Connection& connection) {
    return datagram_send_space(connection.datagram_send_buffer_size(), connection.datagram_queued_bytes());
}

}  // namespace qm::transport
