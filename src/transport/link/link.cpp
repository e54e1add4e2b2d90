/*
 * Carries a link's datagrams, closes its connection and turns its state into close reasons and
 * statistics. Sending checks size and support first, then counts, then asks the QUIC layer, and
 * folds a refusal into the same result type. Both ways of receiving start the datagram task and
 * share one channel, whose mutex admits one reader at a time. Closing writes the code to the
 * handle's shared cell, where the waiting close query reads it later. A link without a connection
 * is accepted throughout: its close reason is the default, Failed, and its snapshot holds just the
 * link's own counters.
 */
#include "transport/link/link.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "transport/datagrams/receive_task.hpp"

namespace qm::transport {
namespace {

// Assumed size in bytes of the datagram send buffer; the snapshot uses it to estimate how much is
// still queued.
constexpr std::uint64_t kSendBufferModel = 1'048'576;

// Stops at 0 because the figures compared are read at different moments, and an unsigned
// difference could otherwise wrap to a huge count.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

LinkHandle make_link_handle(std::shared_ptr<MediaLink> link) {
    return LinkHandle{std::move(link), std::make_shared<CloseCodeCell>()};
}

// With 1000 bytes of space this gives 968; with 32 or fewer it gives 0.
std::size_t datagram_send_free(const p2p::Connection& connection) {
    const std::size_t space = connection.datagram_send_space();
    return space > kDatagramSendSlack ? space - kDatagramSendSlack : 0;
}

DatagramSendResult map_send_error(const p2p::Connection& connection, p2p::DatagramError error, std::uint64_t size,
                                  std::uint64_t limit) {
    switch (error) {
        case p2p::DatagramError::UnsupportedByPeer:
        case p2p::DatagramError::Disabled:
            return datagram_send::Unsupported{size, limit};
        case p2p::DatagramError::TooLarge:
            return datagram_send::TooLarge{size, limit};
        case p2p::DatagramError::ConnectionLost:
            break;
    }
    return datagram_send::ConnectionLost{close_reason_now(connection)};
}

DatagramSendResult send_datagram(MediaLink& link, p2p::SharedBytes payload) {
    const auto& connection = link.connection();
    // Taken before the payload is moved away, since a refusal still has to report it.
    const std::uint64_t size = payload ? payload->size() : 0;
    if (!connection) return datagram_send::ConnectionLost{CloseReason{}};
    const auto maximum = connection->max_datagram_size();
    // Without datagram support the limit becomes 0, and that is what the Unsupported result
    // carries.
    const std::uint64_t limit = std::min<std::uint64_t>(maximum.value_or(0), kMaxDatagram);
    if (!maximum) return datagram_send::Unsupported{size, limit};
    if (size > limit) return datagram_send::TooLarge{size, limit};
    if (datagram_send_free(*connection) < size) link.event_counts().add(LinkEvent::datagram_evictions);
    link.add_datagrams_sent();
    // A null payload goes out as an empty datagram, matching the size of 0 used in the checks
    // above.
    if (!payload) payload = std::make_shared<const p2p::Bytes>();
    auto sent = connection->send_datagram(std::move(payload));
    if (sent) return datagram_send::Sent{};
    return map_send_error(*connection, sent.error(), size, limit);
}

p2p::Task<LinkDatagramResult> recv_link_datagram(std::shared_ptr<MediaLink> link) {
    start_datagram_task_once(link, co_await asio::this_coro::executor);
    // Held until this call returns, so concurrent callers take datagrams one after another and
    // LinkDatagramSource finds the receiver taken meanwhile.
    auto guard = co_await link->link_datagrams_mutex().lock();
    auto next = co_await link->link_datagrams().recv();
    if (next) co_return std::move(*next);
    const auto& connection = link->connection();
    co_return std::unexpected(connection ? close_reason_now(*connection) : CloseReason{});
}

LinkDatagramSource::LinkDatagramSource(std::shared_ptr<MediaLink> link, const asio::any_io_executor& caller)
    : link_(std::move(link)) {
    start_datagram_task_once(link_, caller);
}

std::optional<LinkDatagramResult> LinkDatagramSource::select_poll() {
    auto guard = link_->link_datagrams_mutex().try_lock();
    if (!guard) return std::nullopt;
    // Two layers: an empty outer value means nothing is ready yet, an empty inner one means the
    // channel has ended, which becomes the close reason.
    auto taken = link_->link_datagrams().select_poll();
    if (!taken) return std::nullopt;
    if (*taken) return LinkDatagramResult(std::move(**taken));
    const auto& connection = link_->connection();
    return LinkDatagramResult(std::unexpected(connection ? close_reason_now(*connection) : CloseReason{}));
}

void close_connection_with_code(const LinkHandle& handle, std::uint32_t code) {
    // Recorded before the close, so that a task woken by the end of the connection already finds
    // the code.
    if (handle.close_code) (void)handle.close_code->record(code);
    if (handle.link && handle.link->connection()) handle.link->connection()->close(code);
}

p2p::Task<CloseReason> conn_close_reason(LinkHandle handle) {
    const auto& connection = handle.link ? handle.link->connection() : nullptr;
    if (!connection) co_return CloseReason{};
    auto watch = connection->close_watch();
    auto error = watch->error();
    if (!error) error = co_await watch->wait();
    // Read only after the wait, because the code may be recorded while this task is suspended. A
    // local close with no recorded code reports 0.
    const std::uint32_t local = handle.close_code ? handle.close_code->code().value_or(0) : 0;
    co_return close_reason_from(error, local);
}

CloseReason close_reason_now(const p2p::Connection& connection) { return close_reason_from(connection.error(), 0); }

void record_link_strikes(MediaLink& link, std::uint32_t count, rt::Instant now) {
    if (!link.strikes().record(count, now)) return;
    if (const auto& connection = link.connection()) connection->close(kCloseStrikeLimit);
}

std::array<std::uint64_t, 32> PathStatsSnapshot::in_order() const noexcept {
    std::array<std::uint64_t, 32> out{};
    std::size_t i = 0;
    // Index 11 is the local drop estimate, placed between shards_late and shard_bytes, so the
    // counters from 11 up sit one place later. Connection figures fill 16 to 21, events 22 to 29
    // and the round-trip time 30 and 31.
    for (std::size_t c = 0; c < 11; ++c) out[i++] = counters[c];
    out[i++] = datagrams_dropped_locally;
    for (std::size_t c = 11; c < kLinkCounterCount; ++c) out[i++] = counters[c];
    out[i++] = path_congestion_window;
    out[i++] = udp_bytes_sent;
    out[i++] = packets_sent;
    out[i++] = packets_lost;
    out[i++] = bytes_lost;
    out[i++] = congestion_events_total;
    for (auto e : events) out[i++] = e;
    out[i++] = path_rtt_seconds;
    out[i++] = path_rtt_nanos;
    return out;
}

PathStatsSnapshot path_stats_snapshot(const MediaLink& link) {
    PathStatsSnapshot out;
    out.events = link.event_counts().copy();
    out.counters = link.counters().copy();
    const auto& connection = link.connection();
    if (!connection) return out;

    const p2p::ConnectionStats stats = connection->stats();
    out.udp_bytes_sent = stats.udp_bytes_sent;
    // The QUIC layer counts UDP datagrams, each of which carries one or more packets; it has no separate
    // count of packets sent.
    out.packets_sent = stats.udp_datagrams_sent;
    out.packets_lost = stats.packets_lost;
    out.bytes_lost = stats.bytes_lost;

    const p2p::PathList paths = connection->paths();
    for (const auto& path : paths.paths) {
        // Congestion events are summed over all listed paths, stopping at the maximum, while the
        // window and round-trip time come from the selected path alone and stay 0 when none is
        // selected.
        out.congestion_events_total = path.congestion_events > UINT64_MAX - out.congestion_events_total
                                          ? UINT64_MAX
                                          : out.congestion_events_total + path.congestion_events;
        if (paths.selected && path.id == *paths.selected) {
            out.path_congestion_window = path.cwnd;
            // A negative time would turn into a huge unsigned value, so it counts as 0. For
            // example, 1.25 s is stored as 1 second and 250000000 nanoseconds.
            const auto rtt = std::max(path.rtt, std::chrono::nanoseconds(0));
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rtt);
            out.path_rtt_seconds = static_cast<std::uint64_t>(seconds.count());
            out.path_rtt_nanos = static_cast<std::uint32_t>((rtt - seconds).count());
        }
    }

    const std::uint64_t free = datagram_send_free(*connection);
    // Estimates the datagrams still queued by dividing the occupied bytes by the largest datagram
    // size, rounded up: 2232 bytes give 3. If the link counted 50 sends and the QUIC layer 45, the
    // 5 missing less those 3 leave 2 dropped. Smaller datagrams make the queue look shorter than
    // it is, so the result is approximate.
    const std::uint64_t queued = (saturating_sub(kSendBufferModel, free) + kMaxDatagram - 1) / kMaxDatagram;
    out.datagrams_dropped_locally = saturating_sub(saturating_sub(link.datagrams_sent(), stats.datagrams_sent), queued);
    return out;
}

}  // namespace qm::transport
