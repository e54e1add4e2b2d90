#pragma once
// What the application's window controller adds to ngtcp2's own congestion control (BBR underneath): a cap
// on bytes in flight and, when the controller names a rate, pacing of application data at that rate. Times
// are nanoseconds on the connection's clock, passed in; there is no clock here.
//
// - Bytes in flight are held to min(ngtcp2's window, the controller's). ngtcp2 keeps to its own, so the
//   send loop only holds application data back once bytes in flight reach the controller's window.
// - Pacing goes by send rounds: a round that carried N bytes of application data at R bytes per second
//   makes the next one wait N / R after the later of now and the time this round was due. A round sent
//   before it was due adds to the wait, and idle time earns no credit, so bursts never outrun the rate.
//   Without a rate, with a rate of 0 or without application data a round changes nothing.
// - While a rate is named a round writes at most kPacedBurst packets, so that the wait after it stays
//   short.
// - Packets other than application data (acknowledgements, control frames) are never held back here.
// - Nothing here is thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::p2p {

class Pacer {
  public:
    static constexpr std::size_t kPacedBurst = 8;

    // The packets one send round may write: `limit`, capped at kPacedBurst while a rate is named.
    static std::size_t round_packets(std::size_t limit, std::optional<std::uint64_t> rate);
    // The window bytes in flight are held to.
    static std::uint64_t in_flight_cap(std::uint64_t transport_window, std::uint64_t app_window);

    // Application data waits at `now`: bytes in flight reached the controller's window, or the last
    // paced round has not drained yet.
    bool holds_back(std::uint64_t now, std::uint64_t bytes_in_flight, std::uint64_t app_window) const;
    // A send round at `now` carried `app_bytes` of application data, paced at `rate` bytes per second.
    void on_round(std::uint64_t now, std::uint64_t app_bytes, std::optional<std::uint64_t> rate);
    // When the next paced round is due; 0 before any.
    std::uint64_t next_send() const { return next_send_; }
    // The time to wake for application data that waits, when the next round is due after `now`.
    std::optional<std::uint64_t> wake_at(std::uint64_t now) const;

  private:
    std::uint64_t next_send_{0};
};

}  // namespace qm::p2p
