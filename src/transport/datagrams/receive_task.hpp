#pragma once
// The one reader of a link's datagrams once the link is in use.
//
// - Before authentication every datagram is dropped and counted in `dropped_before_auth`.
// - Afterwards each one is routed by the link's role and its first byte (the tag):
//     dialled  5 video shard    -> shard gate, then the error-correction hooks (no datagram gate)
//     dialled  6 repair request -> datagram gate, then dropped without blame (`ignored_datagrams`)
//     accepted 6 repair request -> datagram gate, then the error-correction hooks
//     accepted 5 video shard    -> datagram gate, then dropped as unexpected (counter and anomaly)
//     any other tag, or empty   -> datagram gate, then forwarded unchanged to `link_datagrams`
//   A forwarded datagram of 1101 bytes or more is dropped with anomaly `OversizeDatagram`; a full or closed
//   channel drops it silently: the task never waits for the consumer.
// - Refusals by the datagram gate count nothing but raise anomaly `DatagramRate` at most once per second;
//   refusals by the shard gate count `ignored_datagrams` and a strike at most once per second. A shard whose
//   header does not decode counts `unexpected_datagrams` and one strike.
// - While the error-correction hooks report open frames, it also wakes when their check is due.
// - It ends when the link is gone at a wake-up or the connection ended; it then drops its sending end of
//   `link_datagrams`, which the consumer sees as the end of datagrams.
// Holds the connection and only a weak reference to the link.

#include <memory>

#include "p2p/quic.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"

namespace qm::transport {

class MediaLink;

// Starts the receive task the first time any caller asks, exactly once per link, on the link's runtime
// when one is set, else on `caller` (the executor of the calling task).
void start_datagram_task_once(const std::shared_ptr<MediaLink>& link, const asio::any_io_executor& caller);

// What the task does with one datagram; exposed so that routing is tested without a connection.
void handle_link_datagram(MediaLink& link, rt::Sender<p2p::Bytes>* forward, p2p::Bytes datagram, rt::Instant now);

}  // namespace qm::transport
