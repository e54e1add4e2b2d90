#pragma once
// The per-connection transport object that the dial and the accept path create for every connection and
// share by reference. This is the part the endpoint needs; the media transport adds its streams, frames
// and datagrams to the same type.
//
// - `relayed()` is the path channel: a latest-value channel holding whether the connection's traffic goes
//   through a relay, written after creation only by the path watch, and only when the value differs.
// - The frame-receive limit, the runtime handle and the self reference are set-once: a later setting leaves
//   the first value.
// - The authenticated flag is set once, atomically (`mark_authenticated`).
// - The slot guard is kept under the link's own mutex until `take_slot_guard` or the link's release, which
//   gives the admission slot back.
// Releasing the last reference releases the connection reference, closes the path channel (waiting readers
// wake and see it closed) and releases a slot guard still held.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "p2p/quic.hpp"
#include "rt/once_cell.hpp"
#include "rt/watch.hpp"
#include "transport/admission/slot.hpp"

namespace qm::transport {

class MediaLink {
  public:
    MediaLink(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote, bool relayed,
              std::optional<SlotGuard> guard);

    const std::shared_ptr<p2p::Connection>& connection() const noexcept { return connection_; }
    const p2p::PeerId& remote() const noexcept { return remote_; }

    // The path channel.
    rt::WatchReceiver<bool> subscribe_relayed() const { return path_.subscribe(); }
    bool relayed() const { return path_.borrow(); }
    // True when the value changed (and readers were woken).
    bool publish_relayed(bool relayed) { return path_.replace_if_changed(relayed); }

    void set_frame_receive_limit(std::chrono::nanoseconds limit) { (void)frame_receive_limit_.set(limit); }
    std::optional<std::chrono::nanoseconds> frame_receive_limit() const;
    void set_runtime(const asio::any_io_executor& executor) { (void)runtime_.set(executor); }
    const asio::any_io_executor* runtime() const noexcept { return runtime_.get(); }
    void set_self(const std::weak_ptr<MediaLink>& self) { (void)self_.set(self); }
    std::shared_ptr<MediaLink> self() const;

    bool authenticated() const noexcept { return authenticated_.load(std::memory_order_acquire); }
    // Sets the flag; false when it was already set.
    bool mark_authenticated() noexcept { return !authenticated_.exchange(true, std::memory_order_acq_rel); }
    std::optional<SlotGuard> take_slot_guard();
    bool holds_slot_guard() const;

    std::uint32_t send_rate_bps() const noexcept { return send_rate_bps_.load(std::memory_order_relaxed); }
    void set_send_rate_bps(std::uint32_t rate) noexcept { send_rate_bps_.store(rate, std::memory_order_relaxed); }

  private:
    std::shared_ptr<p2p::Connection> connection_;
    p2p::PeerId remote_;
    rt::WatchSender<bool> path_;
    rt::OnceCell<std::chrono::nanoseconds> frame_receive_limit_;
    rt::OnceCell<asio::any_io_executor> runtime_;
    rt::OnceCell<std::weak_ptr<MediaLink>> self_;
    std::atomic<bool> authenticated_{false};
    mutable std::mutex slot_mutex_;
    std::optional<SlotGuard> slot_;
    std::atomic<std::uint32_t> send_rate_bps_{0};
};

std::shared_ptr<MediaLink> new_media_link(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote,
                                          bool relayed, std::optional<SlotGuard> guard);

// Whether the connection's traffic goes through a relay, from a snapshot of its path list: a selected path
// in the list decides; otherwise an empty list counts as direct, a list of relay paths only as relayed, and
// anything else as direct. `has_direct_path` is its negation.
bool uses_relay_path(const p2p::PathList& paths) noexcept;
inline bool uses_relay_path(const p2p::Connection& connection) { return uses_relay_path(connection.paths()); }
inline bool has_direct_path(const p2p::PathList& paths) noexcept { return !uses_relay_path(paths); }

// Ends by itself once the link is authenticated or gone, or the connection ended; until then it looks
// again every 10 ms. Holds a handle on the connection, not the link.
p2p::Task<void> datagram_tick_task(std::weak_ptr<MediaLink> link, std::shared_ptr<p2p::Connection> connection);

}  // namespace qm::transport
