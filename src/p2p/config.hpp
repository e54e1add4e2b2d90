#pragma once
// Per-connection transport configuration and the application's window controller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qm::p2p {

// The application's congestion window: ngtcp2 runs BBR underneath, and the driver sends no new
// ack-eliciting data while bytes in flight reach min(ngtcp2's window, window()). When pacing_rate() gives a
// rate, the driver also spaces its packets at no more than that many bytes per second.
class WindowController {
  public:
    virtual ~WindowController() = default;
    // After each acknowledgement batch: the smoothed RTT when the connection has one, else the latest sample.
    virtual void on_ack(std::chrono::nanoseconds rtt) = 0;
    // End of one acknowledgement batch.
    virtual void on_ack_batch_end() = 0;
    virtual std::uint64_t window() const = 0;
    virtual std::optional<std::uint64_t> pacing_rate() const { return std::nullopt; }  // bytes per second
};

using WindowControllerFactory = std::function<std::unique_ptr<WindowController>()>;

struct TransportConfig {
    std::chrono::milliseconds idle_timeout{30'000};
    std::optional<std::chrono::milliseconds> keep_alive{};
    std::chrono::milliseconds initial_rtt{10};  // a loopback-friendly start; 333 ms stalls the second flight
    std::chrono::milliseconds handshake_timeout{10'000};
    std::uint64_t max_concurrent_bidi_streams{100};  // streams the peer may open
    std::uint64_t max_concurrent_uni_streams{100};
    // ngtcp2 keeps a record (a few hundred bytes) of every one-way stream whose reset arrived before any of
    // its data until the connection ends. Once it holds this many, no more one-way credit goes back to the
    // peer for such streams, so that a peer cannot grow that memory without bound.
    std::uint64_t max_reset_first_peer_uni_streams{1u << 16};
    std::uint64_t stream_receive_window{6 * 1024 * 1024};
    std::uint64_t receive_window{15 * 1024 * 1024};
    std::uint64_t send_window{8 * 1024 * 1024};  // unacknowledged stream bytes buffered by this side
    std::optional<std::uint64_t> datagram_receive_buffer{1024 * 1024};  // none: datagrams disabled
    std::uint64_t datagram_send_buffer{1024 * 1024};
    double time_threshold{1.125};                 // ngtcp2's built-in 9/8; kept for the record
    std::uint32_t value_32{32};                   // passed through unchanged
    bool flag{true};                              // passed through unchanged
    WindowControllerFactory window_controller{};  // none: ngtcp2's window alone
    // `packets_lost` counts, by default, the packets ngtcp2 declared lost that carried stream data (once per
    // stream in the packet) or a datagram (once per datagram). With this set it counts every packet ngtcp2
    // declares lost, exactly once, including those with only control frames, read from ngtcp2's packet
    // trace (qlog), which costs CPU for every packet sent and received.
    bool count_lost_packets{false};
};

}  // namespace qm::p2p
