#pragma once
// One UDP socket of an endpoint: large kernel buffers, batched receive (recvmmsg) with generic receive
// offload (UDP_GRO) where the kernel offers it, and batched send with generic segmentation offload
// (UDP_SEGMENT), falling back to sendmmsg when the kernel refuses GSO.

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "p2p/error.hpp"

namespace qm::p2p {

class UdpSocket {
  public:
    static constexpr std::size_t kSlot = 2048;  // larger datagrams are never advertised and are dropped

    UdpSocket(const asio::any_io_executor& executor) : socket_(executor) {}
    P2pResult<void> open(const asio::ip::udp::endpoint& bind_address);
    void close();
    bool is_open() const { return socket_.is_open(); }
    asio::ip::udp::endpoint local() const { return local_; }
    asio::ip::udp::socket& socket() { return socket_; }

    // Reads what is queued now, up to batch() messages; calls `on_datagram` for each datagram in them (a
    // coalesced message holds several). Returns the number of messages, 0 when nothing was waiting.
    std::size_t batch() const { return gro_ ? kGroBatch : kBatch; }
    std::size_t receive_batch(const std::function<void(std::span<const std::uint8_t>,
                                                       const asio::ip::udp::endpoint&)>& on_datagram);

    // Sends `data` as datagrams of `segment` bytes (the last may be shorter). What a full send buffer does
    // not take now is copied and goes out, in order, once the socket is writable again; later sends queue
    // behind it. Returns false when the kernel refused packets for good, or the held bytes would pass their
    // bound: those packets count as lost.
    bool send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment);

    std::uint64_t send_calls() const { return send_calls_; }
    // How often a full send buffer made this socket hold datagrams back.
    std::uint64_t send_waits() const { return send_waits_; }
    std::size_t held_bytes() const { return held_bytes_; }

  private:
    // What one attempt did: bytes taken by the kernel or refused for good, whether a full buffer stopped it,
    // whether anything was refused.
    struct Transmitted {
        std::size_t consumed{0};
        bool would_block{false};
        bool refused{false};
    };
    Transmitted transmit(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                         std::size_t segment);
    Transmitted send_segments_one_by_one(const asio::ip::udp::endpoint& to,
                                         std::span<const std::uint8_t> data, std::size_t segment);
    bool hold(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment);
    void wait_writable();
    void send_held();

    struct Held {
        asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> data;
        std::size_t offset{0};
        std::size_t segment{0};
    };
    static constexpr std::size_t kBatch = 64;
    // With receive offload one message holds up to 64 KiB of equal-sized datagrams; fewer, larger slots.
    static constexpr std::size_t kGroBatch = 16;
    static constexpr std::size_t kGroSlot = 65536;

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    bool gso_{true};
    bool gro_{false};
    std::uint64_t send_calls_{0};
    std::uint64_t send_waits_{0};
    std::vector<std::uint8_t> slots_;
    std::deque<Held> held_;
    std::size_t held_bytes_{0};
    bool waiting_{false};
};

}  // namespace qm::p2p
