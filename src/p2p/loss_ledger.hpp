#pragma once
// Counts the packets a connection lost, from the two signals the QUIC library gives without qlog: how many
// packets carrying a stream's data it declared lost (a count per live stream, read as often as the driver
// likes) and one report per lost packet that carried a datagram. From the growth of that count it also
// derives congestion events: losses that arrive at least one smoothed round trip after the previous event
// began start a new one, as a new recovery period would.
//
// Guarantees:
// - `packets_lost` never decreases, and a stream's count is taken as a total: reading the same total twice
//   adds nothing, so the driver may read as often as it likes.
// - A packet that carried data of two streams, or a stream's data and a datagram, counts once per stream and
//   datagram: the library reports no per-packet total. Packets with neither (acknowledgements, handshake and
//   flow-control frames only) are not counted.
// - Pure: no clock, no library handle. Times are nanoseconds on any monotonic scale.

#include <cstdint>

namespace qm::p2p {

class LossLedger {
  public:
    // Where a stream's last reported count is kept: one per stream, owned by the caller's stream state.
    struct StreamMark {
        std::uint64_t seen{0};
    };

    // `total` is the library's current count for the stream behind `mark`. A smaller total than before
    // (a stream the library no longer knows reports 0) adds nothing.
    void stream_total(StreamMark& mark, std::uint64_t total) {
        if (total <= mark.seen) return;
        lost_ += total - mark.seen;
        mark.seen = total;
    }
    void datagram_lost() { ++lost_; }
    // For a driver that learns of losses another way (a packet-level trace): adds `packets` directly.
    void add(std::uint64_t packets) { lost_ += packets; }

    std::uint64_t packets_lost() const { return lost_; }

    // Call after each batch of acknowledgements or timer expiry, with the smoothed round-trip time. True
    // when this call starts a new congestion event.
    bool congestion_event(std::uint64_t now_ns, std::uint64_t rtt_ns);
    std::uint64_t congestion_events() const { return events_; }

  private:
    std::uint64_t lost_{0};
    std::uint64_t lost_at_last_check_{0};
    std::uint64_t events_{0};
    bool had_event_{false};
    std::uint64_t event_start_ns_{0};
};

}  // namespace qm::p2p
