#pragma once
// One UDP socket of an endpoint: large kernel buffers, batched receive (recvmmsg) with generic receive
// offload (UDP_GRO) where the kernel offers it, and batched send with generic segmentation offload
// (UDP_SEGMENT), falling back to sendmmsg when the kernel refuses GSO.
//
// A socket bound to the unspecified address learns, for each datagram, the local address it was sent to
// (IP_PKTINFO, IPV6_RECVPKTINFO), and sends from a given local address: a host with several addresses then
// answers a peer from the address that peer reached, which the peer's QUIC stack requires (it drops packets
// from any other address).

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
    // `to` is the local address the datagram was sent to: the bound address, or on a socket bound to the
    // unspecified address the one the kernel reported (the unspecified address when it reported none).
    using DatagramHandler = std::function<void(std::span<const std::uint8_t>, const asio::ip::udp::endpoint& from,
                                               const asio::ip::address& to)>;
    std::size_t receive_batch(const DatagramHandler& on_datagram);
    std::size_t receive_batch(const std::function<void(std::span<const std::uint8_t>,
                                                       const asio::ip::udp::endpoint&)>& on_datagram) {
        return receive_batch(DatagramHandler(
            [&](std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from, const asio::ip::address&) {
                on_datagram(d, from);
            }));
    }

    // Sends `data` as datagrams of `segment` bytes (the last may be shorter). What a full send buffer does
    // not take now is copied and goes out, in order, once the socket is writable again; later sends queue
    // behind it. Returns false when the kernel refused packets for good, or the held bytes would pass their
    // bound: those packets count as lost.
    // `from` picks the local address on a socket bound to the unspecified address; unspecified (the default),
    // or on a socket bound to one address, the kernel's choice stands.
    bool send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment,
              const asio::ip::address& from = {});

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
                         std::size_t segment, const asio::ip::address& from);
    Transmitted send_segments_one_by_one(const asio::ip::udp::endpoint& to,
                                         std::span<const std::uint8_t> data, std::size_t segment,
                                         const asio::ip::address& from);
    bool hold(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment,
              const asio::ip::address& from);
    // Appends the source-address control message for `from` at `at` when this socket picks sources; the
    // bytes it used.
    std::size_t put_source(void* at, const asio::ip::address& from) const;
    void wait_writable();
    void send_held();

    struct Held {
        asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> data;
        std::size_t offset{0};
        std::size_t segment{0};
        asio::ip::address from;
    };
    static constexpr std::size_t kBatch = 64;
    // With receive offload one message holds up to 64 KiB of equal-sized datagrams; fewer, larger slots.
    static constexpr std::size_t kGroBatch = 16;
    static constexpr std::size_t kGroSlot = 65536;

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    bool gso_{true};
    bool gro_{false};
    bool picks_source_{false};  // bound to the unspecified address, with destination addresses reported
    std::uint64_t send_calls_{0};
    std::uint64_t send_waits_{0};
    std::vector<std::uint8_t> slots_;
    std::deque<Held> held_;
    std::size_t held_bytes_{0};
    bool waiting_{false};
};

}  // namespace qm::p2p
