#pragma once
// The transport object of one QUIC connection between two peers, shared by every task that works on the
// connection. Holders that keep it alive hold a strong reference (through a `LinkHandle`, link/link.hpp);
// background tasks and the congestion controller hold weak ones and stop when an upgrade fails.
//
// What it guarantees:
// - Role and authentication follow from the admission slot given to the constructor: without one the link
//   was dialled and is authenticated from the start; with one it was accepted and starts unauthenticated.
//   `mark_authenticated` sets the flag once, atomically; it never returns to false.
// - `control_state` moves only 0 -> 1 (`claim_control`, compare-and-swap) and to 2 (`break_control`, final).
// - Published state: `anomalies` (four saturating counters) and `direct_path` are latest-value channels;
//   subscribers see the value replaced whole and are woken on every change; when the link goes, they see
//   the channels closed.
// - Counters: the shared `LinkCounters` block, the eight `LinkEventCounts` and `datagrams_sent` only grow.
// - Channels: `frame_records` (32) and `link_datagrams` (256); their receiving ends sit behind asynchronous
//   mutexes because their holders wait while holding them. The datagram channel's sending end is parked in
//   the link until the datagram receive task takes it.
// - Set-once cells (frame receive limit, runtime, self reference, frame send queue, datagram gate, error
//   correction hooks): the first value stays, a later setting is dropped.
// - The p2p layer runs on one executor and is not thread-safe, so every call that touches the connection
//   must come from that executor; the link's own fields are atomics or behind short mutexes, never held
//   across a wait, so they may be read from elsewhere (the congestion controller reads `pacing_rate`).
//
// Shutdown, when the last strong reference goes, in this order: the connection reference is released (the
// QUIC layer closes a connection nobody else holds with code 0); the admission slot still held is dropped
// (which gives its entry back); the anomaly and path channels close; the self reference, the frame send
// queue, the frame stream pipeline (whose destructor aborts its tasks) and the runtime handle are dropped;
// then everything else, which closes the two channels for the tasks that hold their other ends.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "p2p/quic.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/once_cell.hpp"
#include "rt/watch.hpp"
#include "transport/admission/slot.hpp"
#include "transport/fec/stream_setting.hpp"
#include "transport/link/counters.hpp"
#include "transport/link/rate_gate.hpp"
#include "transport/link/strike_window.hpp"

namespace qm::transport {

enum class LinkRole : std::uint8_t { Dialled = 0, Accepted = 1 };


// Defined by the frame code and the error-correction code; the link only stores and drops them.
class FrameStreamPipeline;  // the receiving side's frame stream readers; its destructor aborts them
class FrameSendQueue;       // the serving side's queue of finished frame streams
class FecDatagramHooks;     // datagrams/fec_hooks.hpp
namespace fec {
struct FrameRecord;  // a frame whose shards are complete (fec/frame_record.hpp)
}

// One item of `frame_records`: a complete frame record, or (without a record) the notice that a frame sent
// as shards will not be delivered, with the reason the shard intake gave.
struct FrameRecordItem {
    std::uint32_t frame_number{0};
    std::uint8_t lost_reason{0};
    std::shared_ptr<fec::FrameRecord> record;
};

// Control stream states.
inline constexpr std::uint8_t kControlNone = 0;
inline constexpr std::uint8_t kControlClaimed = 1;
inline constexpr std::uint8_t kControlBroken = 2;

inline constexpr std::size_t kFrameRecordCapacity = 32;
inline constexpr std::size_t kLinkDatagramCapacity = 256;

class MediaLink {
  public:
    // `created_at` is the epoch of the link's rate gates: pass the runtime clock's now() (the real clock's
    // when absent).
    MediaLink(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote, bool direct_path,
              std::optional<SlotGuard> guard, std::optional<rt::Instant> created_at = std::nullopt);
    ~MediaLink();
    MediaLink(const MediaLink&) = delete;
    MediaLink& operator=(const MediaLink&) = delete;

    // Connection and identity.
    const std::shared_ptr<p2p::Connection>& connection() const noexcept { return connection_; }
    const p2p::PeerId& remote() const noexcept { return remote_; }
    LinkRole role() const noexcept { return role_; }

    bool authenticated() const noexcept { return authenticated_.load(std::memory_order_acquire); }
    // Sets the flag; false when it was already set.
    bool mark_authenticated() noexcept { return !authenticated_.exchange(true, std::memory_order_acq_rel); }
    std::optional<SlotGuard> take_slot_guard();
    bool holds_slot_guard() const;

    std::uint8_t control_state() const noexcept { return control_state_.load(std::memory_order_acquire); }
    // 0 -> 1; false when the state was not 0.
    bool claim_control() noexcept {
        std::uint8_t expected = kControlNone;
        return control_state_.compare_exchange_strong(expected, kControlClaimed, std::memory_order_acq_rel);
    }
    void break_control() noexcept { control_state_.store(kControlBroken, std::memory_order_release); }

    // The serving side's send rate in bits per second; 0 until set.
    std::uint32_t pacing_rate() const noexcept { return pacing_rate_.load(std::memory_order_relaxed); }
    void set_pacing_rate(std::uint32_t bps) noexcept { pacing_rate_.store(bps, std::memory_order_relaxed); }
    std::uint32_t send_rate_bps() const noexcept { return pacing_rate(); }
    void set_send_rate_bps(std::uint32_t rate) noexcept { set_pacing_rate(rate); }

    // Published state.
    rt::WatchReceiver<LinkAnomalies> subscribe_anomalies() const { return anomalies_->subscribe(); }
    LinkAnomalies anomalies() const { return anomalies_->borrow(); }
    // Adds one to `kind` (staying at the maximum) and wakes every subscriber, also at the maximum.
    void count_anomaly(LinkAnomalyKind kind);

    rt::WatchReceiver<bool> subscribe_direct_path() const { return path_->subscribe(); }
    bool direct_path() const { return path_->borrow(); }
    // True when the value changed (and subscribers were woken).
    bool publish_direct_path(bool direct) { return path_->replace_if_changed(direct); }
    // The same channel seen from the other side: the path watch writes it this way. Its subscribers are
    // those of `subscribe_direct_path`; read the value through `relayed()`.
    rt::WatchReceiver<bool> subscribe_relayed() const { return subscribe_direct_path(); }
    bool relayed() const { return !direct_path(); }
    bool publish_relayed(bool relayed) { return publish_direct_path(!relayed); }

    // Counters.
    LinkCounters& counters() noexcept { return *counters_; }
    const LinkCounters& counters() const noexcept { return *counters_; }
    const std::shared_ptr<LinkCounters>& shared_counters() const noexcept { return counters_; }
    LinkEventCounts& event_counts() noexcept { return event_counts_; }
    const LinkEventCounts& event_counts() const noexcept { return event_counts_; }
    std::uint64_t datagrams_sent() const noexcept { return datagrams_sent_.load(std::memory_order_relaxed); }
    void add_datagrams_sent(std::uint64_t n = 1) noexcept { datagrams_sent_.fetch_add(n, std::memory_order_relaxed); }

    // Channels. The receiving ends are used only while their asynchronous mutex is held.
    rt::Sender<FrameRecordItem>& frame_records_sender() noexcept { return frame_records_tx_; }
    rt::AsyncMutex& frame_records_mutex() noexcept { return frame_records_mutex_; }
    rt::Receiver<FrameRecordItem>& frame_records() noexcept { return frame_records_rx_; }
    // The parked sending end of `link_datagrams`, handed out once (to the datagram receive task).
    std::optional<rt::Sender<p2p::Bytes>> take_datagram_sender();
    rt::AsyncMutex& link_datagrams_mutex() noexcept { return link_datagrams_mutex_; }
    rt::Receiver<p2p::Bytes>& link_datagrams() noexcept { return link_datagrams_rx_; }

    // Rate gates and strikes.
    RateGate& shard_gate() noexcept { return shard_gate_; }
    RateGate& request_gate() noexcept { return request_gate_; }
    RateGate& repair_gate() noexcept { return repair_gate_; }
    RateGate& request_send_gate() noexcept { return request_send_gate_; }
    // Made on first use with `now` as its epoch.
    RateGate& datagram_gate(rt::Instant now);
    StrikeWindow& strikes() noexcept { return strikes_; }

    // Error-correction state the datagram path reads.
    // The stream setting (fec/stream_setting.hpp); `exchange_fec_stream` stores a new one and answers the old.
    FecStreamSetting fec_stream() const;
    void set_fec_stream(FecStreamSetting setting);
    FecStreamSetting exchange_fec_stream(FecStreamSetting setting);
    std::optional<std::chrono::nanoseconds> frame_timeout() const;
    void set_frame_timeout(std::optional<std::chrono::nanoseconds> timeout);
    // Set once by the error-correction code; null until then.
    void set_fec_hooks(std::shared_ptr<FecDatagramHooks> hooks) { (void)fec_hooks_.set(std::move(hooks)); }
    FecDatagramHooks* fec_hooks() const noexcept;

    // Set-once cells and lazily made parts.
    void set_frame_receive_limit(std::chrono::nanoseconds limit) { (void)frame_receive_limit_.set(limit); }
    std::optional<std::chrono::nanoseconds> frame_receive_limit() const;
    // The frame readers' limit: the limit set by the dialling side, 1 s where unset.
    std::chrono::nanoseconds frame_receive_timeout() const { return frame_receive_limit().value_or(std::chrono::seconds(1)); }
    void set_runtime(const asio::any_io_executor& executor) { (void)runtime_.set(executor); }
    const asio::any_io_executor* runtime() const noexcept { return runtime_.get(); }
    void set_self(const std::weak_ptr<MediaLink>& self) { (void)self_.set(self); }
    std::shared_ptr<MediaLink> self() const;
    // The frame send queue (made by the frame code on first use; `get_or_init` runs its maker once).
    rt::OnceCell<std::shared_ptr<FrameSendQueue>>& frame_queue() noexcept { return frame_queue_; }
    // The frame stream pipeline's slot: touched only while `frame_pipeline_mutex` is held.
    rt::AsyncMutex& frame_pipeline_mutex() noexcept { return frame_pipeline_mutex_; }
    std::shared_ptr<FrameStreamPipeline>& frame_pipeline() noexcept { return frame_pipeline_; }
    // The once-guard of the datagram receive task (datagrams/receive_task.hpp).
    std::once_flag& datagram_task_started() noexcept { return datagram_task_started_; }
    bool datagram_task_running() const noexcept { return datagram_task_flag_.load(std::memory_order_acquire); }
    void note_datagram_task_started() noexcept { datagram_task_flag_.store(true, std::memory_order_release); }

  private:
    // Declared in reverse order of their release: members are destroyed from the last one up, which gives
    // the shutdown order above.
    std::shared_ptr<LinkCounters> counters_;
    StrikeWindow strikes_;
    rt::Sender<FrameRecordItem> frame_records_tx_;
    rt::AsyncMutex frame_records_mutex_;
    rt::Receiver<FrameRecordItem> frame_records_rx_;
    mutable std::mutex datagram_sender_mutex_;
    std::optional<rt::Sender<p2p::Bytes>> datagram_sender_;
    rt::AsyncMutex link_datagrams_mutex_;
    rt::Receiver<p2p::Bytes> link_datagrams_rx_;
    mutable std::mutex fec_mutex_;
    FecStreamSetting fec_stream_;
    std::optional<std::chrono::nanoseconds> frame_timeout_;
    rt::OnceCell<std::shared_ptr<FecDatagramHooks>> fec_hooks_;

    RateGate shard_gate_;
    RateGate request_gate_;
    RateGate repair_gate_;
    RateGate request_send_gate_;
    std::once_flag datagram_gate_once_;
    std::optional<RateGate> datagram_gate_;
    std::once_flag datagram_task_started_;
    std::atomic<bool> datagram_task_flag_{false};

    LinkEventCounts event_counts_;
    std::atomic<std::uint64_t> datagrams_sent_{0};
    std::atomic<std::uint32_t> pacing_rate_{0};
    std::atomic<std::uint8_t> control_state_{kControlNone};
    std::atomic<bool> authenticated_{false};
    LinkRole role_;
    p2p::PeerId remote_;

    rt::OnceCell<std::chrono::nanoseconds> frame_receive_limit_;
    rt::OnceCell<asio::any_io_executor> runtime_;
    rt::AsyncMutex frame_pipeline_mutex_;
    std::shared_ptr<FrameStreamPipeline> frame_pipeline_;
    rt::OnceCell<std::shared_ptr<FrameSendQueue>> frame_queue_;
    rt::OnceCell<std::weak_ptr<MediaLink>> self_;

    std::optional<rt::WatchSender<LinkAnomalies>> anomalies_;
    std::optional<rt::WatchSender<bool>> path_;
    mutable std::mutex slot_mutex_;
    std::optional<SlotGuard> slot_;
    std::shared_ptr<p2p::Connection> connection_;
};

std::shared_ptr<MediaLink> new_media_link(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote,
                                          bool direct_path, std::optional<SlotGuard> guard,
                                          std::optional<rt::Instant> created_at = std::nullopt);

// Whether the connection runs over a direct path, from a snapshot of its path list: a selected path that
// is in the list decides; otherwise an empty list counts as direct, a list of relay paths only as relayed,
// and anything else as direct. `uses_relay_path` is its negation.
bool has_direct_path(const p2p::PathList& paths) noexcept;
inline bool has_direct_path(const p2p::Connection& connection) { return has_direct_path(connection.paths()); }
inline bool uses_relay_path(const p2p::PathList& paths) noexcept { return !has_direct_path(paths); }
inline bool uses_relay_path(const p2p::Connection& connection) { return !has_direct_path(connection); }

}  // namespace qm::transport
