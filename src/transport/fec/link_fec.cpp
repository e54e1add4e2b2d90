/*
 * Connects the error-correction state to a media link. The LinkFec hooks hand incoming shards,
 * repair requests and frame checks to the state, and small adapters made for each call carry the
 * results out to the link's frame-record channel and its connection. After each of these calls the
 * state's counters are moved into the link's own, and strikes go back to the caller to record. A
 * frame record sent through the channel later returns to rebuild, which turns it into a received
 * frame. The free functions at the end install the hooks on first use and pass on send parameters,
 * stream resets and window advances.
 */
#include "transport/fec/link_fec.hpp"

#include "rt/clock.hpp"
#include "transport/datagrams/receive_task.hpp"
#include "transport/link/link.hpp"

namespace qm::transport::fec {
namespace {

std::shared_ptr<const p2p::Bytes> copy_out(std::span<const std::uint8_t> bytes) {
    // The QUIC layer takes whole vectors only, so a slice of a shared buffer is copied once here.
    return std::make_shared<const p2p::Bytes>(bytes.begin(), bytes.end());
}

// Where the receive state's results go: the link's frame-record channel and its connection. Never waits.
class LinkSink final : public FecEventSink {
  public:
    explicit LinkSink(MediaLink& link) : link_(link) {}

    // Answers whether the channel took the record. The record has already been moved into the
    // item, so after a refusal the receive state no longer has it.
    bool frame_complete(FrameRecord record) override {
        const std::uint32_t id = record.frame_id;
        auto item = FrameRecordItem{id, 0, std::make_shared<FrameRecord>(std::move(record))};
        return link_.frame_records_sender().try_send(std::move(item)).has_value();
    }
    // A lost frame travels as an item with a null record and its reason. The result of try_send is
    // ignored because this runs under the receive lock and must not wait, so a refused notice is
    // simply dropped.
    void frame_lost(std::uint32_t frame_id, FrameLostReason reason) override {
        (void)link_.frame_records_sender().try_send(
            FrameRecordItem{frame_id, static_cast<std::uint8_t>(reason), nullptr});
    }
    void send_repair_request(const RepairRequest& request) override {
        const auto& connection = link_.connection();
        // Counted only when there is a connection and it accepted the datagram.
        if (connection && connection->send_datagram(copy_out(request))) link_.add_datagrams_sent();
    }

  private:
    MediaLink& link_;
};

// Made on the stack for one repair request. It holds a plain reference, so the connection must
// stay alive for the whole call.
class LinkRepairConnection final : public RepairConnection {
  public:
    explicit LinkRepairConnection(p2p::Connection& connection) : connection_(connection) {}
    std::size_t free_send_space() const override { return connection_.datagram_send_space(); }
    bool send_datagram(SharedBuffer datagram) override {
        return connection_.send_datagram(copy_out(datagram.bytes())).has_value();
    }

  private:
    p2p::Connection& connection_;
};

// Reading and clearing in one exchange means an increment made meanwhile falls into this batch or
// the next and is not lost. A count of 5 adds 5 to the link and leaves 0, so a second call adds
// nothing. Relaxed order is enough, as no other data depends on these counts.
void move_count(std::atomic<std::uint64_t>& from, LinkCounters& to, LinkCounter which) {
    if (const std::uint64_t n = from.exchange(0, std::memory_order_relaxed); n != 0) to.add(which, n);
}

// Zero stands for an unknown round trip: no path is selected, or the selected id is not in the
// list.
Duration selected_path_rtt(const p2p::Connection& connection) {
    const p2p::PathList list = connection.paths();
    if (!list.selected) return Duration::zero();
    for (const auto& path : list.paths) {
        if (path.id == *list.selected) return path.rtt;
    }
    return Duration::zero();
}

}  // namespace

// The state takes the shard gate's epoch as its creation time. It is given the stream cell by
// address, so stream_ must live as long as state_.
LinkFec::LinkFec(MediaLink& link)
    : stream_(link),
      request_send_gate_(link.request_send_gate()),
      request_gate_(link.request_gate()),
      repair_gate_(link.repair_gate()),
      state_(link.shard_gate().epoch(), link.role() == LinkRole::Accepted,
             FecLinkGates{request_send_gate_, request_gate_, repair_gate_}, &stream_) {}

// Runs after the state call has returned, so the link's counters are touched outside the state's
// locks. Both halves feed the link's repair_requests, unexpected_datagrams and ignored_datagrams,
// which are therefore sums over receiving and serving.
void LinkFec::pass_counters_on(MediaLink& link) {
    auto& to = link.counters();
    auto& rx = state_.receive_counters();
    move_count(rx.blocks_completed, to, LinkCounter::blocks_completed);
    move_count(rx.blocks_recovered, to, LinkCounter::blocks_recovered);
    move_count(rx.blocks_repaired, to, LinkCounter::blocks_repaired);
    move_count(rx.repair_requests, to, LinkCounter::repair_requests);
    move_count(rx.frames_lost, to, LinkCounter::frames_lost);
    move_count(rx.frames_evicted, to, LinkCounter::frames_evicted);
    move_count(rx.unexpected_datagrams, to, LinkCounter::unexpected_datagrams);
    move_count(rx.budget_refusals, to, LinkCounter::budget_refusals);
    move_count(rx.ignored_datagrams, to, LinkCounter::ignored_datagrams);
    auto& tx = state_.repair_counters();
    move_count(tx.repair_requests, to, LinkCounter::repair_requests);
    move_count(tx.repair_refusals, to, LinkCounter::repair_refusals);
    move_count(tx.unexpected_datagrams, to, LinkCounter::unexpected_datagrams);
    move_count(tx.ignored_datagrams, to, LinkCounter::ignored_datagrams);
    move_count(tx.shard_bytes, to, LinkCounter::shard_bytes);
    move_count(tx.repair_bytes, to, LinkCounter::repair_bytes);
    if (const auto sent = tx.datagrams_sent.exchange(0, std::memory_order_relaxed)) link.add_datagrams_sent(sent);
    // count_anomaly takes a kind and no amount, so three anomalies need three calls.
    for (auto n = tx.unexpected_anomalies.exchange(0, std::memory_order_relaxed); n > 0; --n) {
        link.count_anomaly(LinkAnomalyKind::UnexpectedDatagram);
    }
}

// The frame timeout is read from the link before the state is entered, so the receive lock is not
// held during that reading.
std::uint32_t LinkFec::take_shard(MediaLink& link, const proto::VideoShard& shard, p2p::Bytes&&, rt::Instant now) {
    LinkSink sink(link);
    const std::uint32_t strikes = state_.intake_shard(shard.header, shard.payload, now, link.frame_timeout(), sink);
    pass_counters_on(link);
    return strikes;
}

void LinkFec::take_repair_request(MediaLink& link, p2p::Bytes&& datagram, rt::Instant now) {
    // Without a connection the request goes unanswered, but counts already waiting are still
    // passed on below.
    if (const auto& connection = link.connection()) {
        LinkRepairConnection outgoing(*connection);
        state_.answer_repair_request(datagram, now, outgoing);
    }
    pass_counters_on(link);
}

bool LinkFec::has_open_frames(MediaLink&) {
    return state_.has_open_frames();
}

FecDatagramHooks::CheckOutcome LinkFec::check_frames(MediaLink& link, rt::Instant now) {
    // The parameter lock's reading first (frame timeout, then the path), then the receive state's lock.
    const auto frame_timeout = link.frame_timeout();
    const Duration rtt = link.connection() ? selected_path_rtt(*link.connection()) : Duration::zero();
    LinkSink sink(link);
    const FrameCheck check = state_.check_frames(now, frame_timeout, rtt, sink);
    pass_counters_on(link);
    return CheckOutcome{check.next_check, check.strikes};
}

std::expected<ReceivedFrame, transport::FrameLostReason> LinkFec::rebuild(MediaLink&, FrameRecordItem& item) {
    // An item without a record is a loss notice, so there is nothing to rebuild.
    if (!item.record) return std::unexpected(transport::FrameLostReason::NotRebuilt);
    // Read before the record is moved away in the next step.
    const rt::Instant created_at = item.record->created_at;
    auto rebuilt = state_.rebuild(std::move(*item.record));
    item.record.reset();
    // The cast goes by number, so each RebuildRefusal value must equal the FrameLostReason meant
    // for it; change the two enums together.
    if (!rebuilt) return std::unexpected(static_cast<transport::FrameLostReason>(rebuilt.error()));
    // The frame's views keep the record's frame buffer (and so its way back to the pool) alive.
    auto buffer = std::make_shared<const SharedBuffer>(std::move(*rebuilt));
    // Taken in its own statement because the order in which arguments are evaluated is not fixed:
    // inside the call below, the pointer might already have been moved from.
    const auto bytes = buffer->bytes();
    return accept_rebuilt_frame(std::move(buffer), bytes, item.frame_number, created_at);
}

}  // namespace qm::transport::fec

namespace qm::transport {

// Installs the hooks on the first call. The answer is null when the link carries hooks of another
// type, and callers must handle that.
fec::LinkFec* link_fec(MediaLink& link) {
    if (!link.fec_hooks()) link.set_fec_hooks(std::make_shared<fec::LinkFec>(link));
    return dynamic_cast<fec::LinkFec*>(link.fec_hooks());
}

fec::SendParamsAnswer update_link_send_params(const std::shared_ptr<MediaLink>& link, std::uint16_t fec_enabled,
                                              std::uint16_t loss_per_mille, const asio::any_io_executor& caller) {
    start_datagram_task_once(link, caller);
    auto* fec = link_fec(*link);
    // With another type of hooks, the answer is not usable and the loss is echoed back unchanged.
    if (!fec) return {0, loss_per_mille};
    const auto& connection = link->connection();
    // No connection counts as no known datagram size.
    const auto max_datagram = connection ? connection->max_datagram_size() : std::nullopt;
    return fec->state().update_send_params(fec_enabled, loss_per_mille, max_datagram, rt::clock_for(caller)->now());
}

void reset_fec_link(const std::shared_ptr<MediaLink>& link, FecStreamSetting setting,
                    const asio::any_io_executor& caller) {
    start_datagram_task_once(link, caller);
    if (auto* fec = link_fec(*link)) {
        // Here the setting reaches the link through the stream cell the state was built with, so
        // it is not set on the link a second time.
        fec->state().reset(setting, rt::clock_for(caller)->now());
    } else {
        link->set_fec_stream(setting);  // another's hooks: the setting still reaches the datagram path
    }
}

// Does not start the datagram task, unlike the two functions above, and has no effect when the
// link carries another type of hooks.
void advance_fec_window(MediaLink& link, std::uint32_t delivered) {
    if (auto* fec = link_fec(link)) fec->state().advance_window(delivered);
}

}  // namespace qm::transport
