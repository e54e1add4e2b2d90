#pragma once
// What the tasks of one connection hold, and the link's operations on its connection.
//
// `LinkHandle`: a strong reference to the link and the connection's close-code cell (the first application
// close code this peer used). Every copy shares both; the dial and the accept path build it with the link.
//
// Operations, all on the connection's executor:
// - `send_datagram`: one unreliable datagram of at most min(QUIC limit, 1100) bytes, never copied. Counts
//   `datagrams_sent`, and `datagram_evictions` when the QUIC send buffer lacks room for it (the QUIC layer
//   then drops an older queued datagram), before the QUIC layer is asked: a send that then fails still counts.
//   Size problems and a missing datagram facility count nothing.
// - `recv_link_datagram`: the next datagram that is neither a video shard nor a repair request; starts the
//   datagram receive task on first use. Ends with the connection's `CloseReason` once that task has gone and
//   the channel is empty. May be abandoned at any wait without losing a datagram.
// - `close_connection_with_code`: records the code if none is recorded yet, then closes with it and an empty
//   reason. Closing a closed connection changes nothing; the first code stays.
// - `conn_close_reason` waits for the end of the connection; `close_reason_now` does not (a connection that
//   has not ended reads as `Failed`). Only the former reports a local code, taken from the handle's cell.
// - `record_link_strikes`: records strikes in the link's window and closes the connection with code 10
//   (empty reason) when eleven fall within ten seconds, unless the window was stopped.
// - `path_stats_snapshot`: the link's counters beside the QUIC layer's figures, in a fixed order.
// Errors: `recv_link_datagram` and `conn_close_reason` end with asio's operation_aborted when their task is
// aborted, as every runtime wait does; nothing else here fails other than through its result.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "p2p/bytes.hpp"
#include "p2p/quic.hpp"
#include "rt/clock.hpp"
#include "transport/close_reason.hpp"
#include "transport/link/close.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

struct LinkHandle {
    std::shared_ptr<MediaLink> link;
    std::shared_ptr<CloseCodeCell> close_code;

    MediaLink* operator->() const noexcept { return link.get(); }
    MediaLink& operator*() const noexcept { return *link; }
    explicit operator bool() const noexcept { return link != nullptr; }
};

// A new handle on `link` with an empty close-code cell.
LinkHandle make_link_handle(std::shared_ptr<MediaLink> link);

inline constexpr std::size_t kMaxDatagram = 1100;
// Room kept free in the QUIC datagram send buffer before a send counts as pushing an older datagram out.
inline constexpr std::size_t kDatagramSendSlack = 32;

namespace datagram_send {
struct Sent {
    friend bool operator==(const Sent&, const Sent&) = default;
};
struct ConnectionLost {
    CloseReason reason;
    friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
};
struct TooLarge {
    std::uint64_t size{0};
    std::uint64_t limit{0};
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
struct Unsupported {
    std::uint64_t size{0};
    std::uint64_t limit{0};
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
}  // namespace datagram_send

using DatagramSendResult =
    std::variant<datagram_send::Sent, datagram_send::ConnectionLost, datagram_send::TooLarge, datagram_send::Unsupported>;

DatagramSendResult send_datagram(MediaLink& link, p2p::SharedBytes payload);
// Free room in the connection's datagram send buffer once the slack is kept: 0 when there is none.
std::size_t datagram_send_free(const p2p::Connection& connection);
// The QUIC layer's refusal of a datagram as a send result (`size` and `limit` fill the size variants).
DatagramSendResult map_send_error(const p2p::Connection& connection, p2p::DatagramError error, std::uint64_t size,
                                  std::uint64_t limit);

using LinkDatagramResult = std::expected<p2p::Bytes, CloseReason>;
p2p::Task<LinkDatagramResult> recv_link_datagram(std::shared_ptr<MediaLink> link);

// A select source over the same datagrams, for the one task that reads them inside a larger wait: it takes
// a datagram only while nobody else holds the receiving end. Starts the datagram receive task when made
// (on the link's runtime, else on `caller`).
class LinkDatagramSource {
  public:
    LinkDatagramSource(std::shared_ptr<MediaLink> link, const asio::any_io_executor& caller);
    std::optional<LinkDatagramResult> select_poll();
    rt::WatchPoint select_watch() { return link_->link_datagrams().select_watch(); }

  private:
    std::shared_ptr<MediaLink> link_;
};

void close_connection_with_code(const LinkHandle& handle, std::uint32_t code);
p2p::Task<CloseReason> conn_close_reason(LinkHandle handle);
CloseReason close_reason_now(const p2p::Connection& connection);

void record_link_strikes(MediaLink& link, std::uint32_t count, rt::Instant now);
// The same as `link.count_anomaly(kind)`.
inline void count_link_anomaly(MediaLink& link, LinkAnomalyKind kind) { link.count_anomaly(kind); }

// Path statistics: the link's counters and the QUIC layer's figures at one moment.
struct PathStatsSnapshot {
    std::array<std::uint64_t, kLinkCounterCount> counters{};  // by LinkCounter index
    std::uint64_t datagrams_dropped_locally{0};
    std::uint64_t path_congestion_window{0};
    std::uint64_t udp_bytes_sent{0};
    std::uint64_t packets_sent{0};
    std::uint64_t packets_lost{0};
    std::uint64_t bytes_lost{0};
    std::uint64_t congestion_events_total{0};
    std::array<std::uint64_t, kLinkEventCount> events{};  // by LinkEvent index
    std::uint64_t path_rtt_seconds{0};
    std::uint32_t path_rtt_nanos{0};

    std::uint64_t counter(LinkCounter which) const noexcept { return counters[static_cast<std::size_t>(which)]; }
    std::uint64_t event(LinkEvent which) const noexcept { return events[static_cast<std::size_t>(which)]; }
    std::chrono::nanoseconds path_rtt() const noexcept {
        return std::chrono::seconds(path_rtt_seconds) + std::chrono::nanoseconds(path_rtt_nanos);
    }
    // Positions 1 to 31 in their fixed order (the round-trip time as its two parts, the last two entries).
    std::array<std::uint64_t, 32> in_order() const noexcept;
    friend bool operator==(const PathStatsSnapshot&, const PathStatsSnapshot&) = default;
};

PathStatsSnapshot path_stats_snapshot(const MediaLink& link);

}  // namespace qm::transport
