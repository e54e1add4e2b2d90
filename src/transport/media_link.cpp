/*
 * Holds the state that tasks on one peer connection share and controls how it is handed out. The
 * constructor makes the channels, gates and published values, and tasks then reach them through
 * accessors. Things with a single taker are moved out under a mutex, settings are copied under
 * one, and set-once cells read as empty until filled. Two free functions build a link and judge
 * from a path list whether it runs directly.
 */
#include "transport/media_link.hpp"

#include <algorithm>
#include <utility>

namespace qm::transport {
namespace {

template <class T>
rt::WatchSender<T> make_sender(T initial) {
    // The first receiver is dropped on return; later ones come from subscribing to the sender.
    // Names from a structured binding are not moved implicitly, hence the explicit move.
    auto [tx, rx] = rt::watch<T>(std::move(initial));
    return std::move(tx);
}

}  // namespace

// The clock is read at most once: shard_gate_ is declared before the other three gates, so it is
// already built when they copy its epoch. Moving it below them in the class would make them read
// an unset value.
MediaLink::MediaLink(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote, bool direct_path,
                     std::optional<SlotGuard> guard, std::optional<rt::Instant> created_at)
    : counters_(std::make_shared<LinkCounters>()),
      shard_gate_(created_at.value_or(rt::real_clock()->now()), kShardGate),
      request_gate_(shard_gate_.epoch(), kRequestGate),
      repair_gate_(shard_gate_.epoch(), kRepairGate),
      request_send_gate_(shard_gate_.epoch(), kRequestSendGate),
      authenticated_(!guard.has_value()),
      role_(guard ? LinkRole::Accepted : LinkRole::Dialled),
      remote_(remote),
      anomalies_(make_sender(LinkAnomalies{})),
      path_(make_sender(direct_path)),
      slot_(std::move(guard)),
      connection_(std::move(connection)) {
    auto records = rt::channel<FrameRecordItem>(kFrameRecordCapacity);
    frame_records_tx_ = std::move(records.sender);
    frame_records_rx_ = std::move(records.receiver);
    auto datagrams = rt::channel<p2p::Bytes>(kLinkDatagramCapacity);
    datagram_sender_.emplace(std::move(datagrams.sender));
    link_datagrams_rx_ = std::move(datagrams.receiver);
}

MediaLink::~MediaLink() = default;

void MediaLink::count_anomaly(LinkAnomalyKind kind) {
    anomalies_->send_if_modified([&](LinkAnomalies& value) {
        value.raise(kind);
        return true;  // also at the maximum: subscribers hear of every occurrence
    });
}

std::optional<rt::Sender<p2p::Bytes>> MediaLink::take_datagram_sender() {
    std::lock_guard lock(datagram_sender_mutex_);
    // Moving from an optional leaves it engaged, so the exchange is what empties it and gives a
    // second caller none.
    return std::exchange(datagram_sender_, std::nullopt);
}

RateGate& MediaLink::datagram_gate(rt::Instant now) {
    // Threads that race for the first use wait until the gate is built. Only the winner's `now`
    // becomes the epoch; later values are ignored.
    std::call_once(datagram_gate_once_, [&] { datagram_gate_.emplace(now, kDatagramGate); });
    return *datagram_gate_;
}

FecStreamSetting MediaLink::fec_stream() const {
    std::lock_guard lock(fec_mutex_);
    return fec_stream_;
}

void MediaLink::set_fec_stream(FecStreamSetting setting) {
    std::lock_guard lock(fec_mutex_);
    fec_stream_ = setting;
}

FecStreamSetting MediaLink::exchange_fec_stream(FecStreamSetting setting) {
    std::lock_guard lock(fec_mutex_);
    return std::exchange(fec_stream_, setting);
}

std::optional<std::chrono::nanoseconds> MediaLink::frame_timeout() const {
    std::lock_guard lock(fec_mutex_);
    return frame_timeout_;
}

void MediaLink::set_frame_timeout(std::optional<std::chrono::nanoseconds> timeout) {
    std::lock_guard lock(fec_mutex_);
    frame_timeout_ = timeout;
}

// The pointer is borrowed: the cell keeps the object alive, so it must not be used after the link
// is gone. Null means the cell is unset or was set to a null pointer.
FecDatagramHooks* MediaLink::fec_hooks() const noexcept {
    const auto* hooks = fec_hooks_.get();
    return hooks ? hooks->get() : nullptr;
}

std::optional<std::chrono::nanoseconds> MediaLink::frame_receive_limit() const {
    const auto* limit = frame_receive_limit_.get();
    return limit ? std::optional(*limit) : std::nullopt;
}

// Null when the cell was never set, and also once the last strong reference has gone, so callers
// must test the result.
std::shared_ptr<MediaLink> MediaLink::self() const {
    const auto* weak = self_.get();
    return weak ? weak->lock() : nullptr;
}

std::optional<SlotGuard> MediaLink::take_slot_guard() {
    std::lock_guard lock(slot_mutex_);
    return std::exchange(slot_, std::nullopt);
}

// The answer can be outdated as soon as the lock is released; code that needs the guard should
// call take_slot_guard and test what it gets.
bool MediaLink::holds_slot_guard() const {
    std::lock_guard lock(slot_mutex_);
    return slot_.has_value();
}

std::shared_ptr<MediaLink> new_media_link(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote,
                                          bool direct_path, std::optional<SlotGuard> guard,
                                          std::optional<rt::Instant> created_at) {
    // The self reference is not filled in here, so self() answers null until set_self is called.
    return std::make_shared<MediaLink>(std::move(connection), remote, direct_path, std::move(guard), created_at);
}

bool has_direct_path(const p2p::PathList& list) noexcept {
    if (list.selected) {
        auto it = std::find_if(list.paths.begin(), list.paths.end(),
                               [&](const p2p::PathInfo& p) { return p.id == *list.selected; });
        // A selected id that is missing from the list decides nothing and falls through to the
        // rules below.
        if (it != list.paths.end()) return it->kind != p2p::PathKind::Relay;
    }
    // This test has to come first: all_of is true for an empty list, which would then count as
    // relayed. With nothing selected, one relay path and one direct path give true.
    if (list.paths.empty()) return true;
    return !std::all_of(list.paths.begin(), list.paths.end(),
                        [](const p2p::PathInfo& p) { return p.kind == p2p::PathKind::Relay; });
}

}  // namespace qm::transport
