/*
 * Reads a connection's datagrams in one coroutine and sorts them by link role and first byte.
 * start_datagram_task_once spawns the loop, which passes what it receives to handle_link_datagram;
 * from there a datagram goes to shard_route, to the repair hook or to forward, or is dropped. The
 * same loop runs the frame check, because a shard just handed to the hooks may have opened a frame
 * record. Strikes that the hooks answer are recorded here, after the hook call has returned.
 */
#include "transport/datagrams/receive_task.hpp"

#include <asio/this_coro.hpp>

#include <random>

#include "proto/datagram.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/datagrams/fec_hooks.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {
namespace {

constexpr auto kShardTag = static_cast<std::uint8_t>(proto::DatagramTag::VideoShard);
constexpr auto kRepairTag = static_cast<std::uint8_t>(proto::DatagramTag::BlockRequest);

// The gate is asked first, so a refused shard is never decoded. A shard that arrives while the
// stream is not On counts as ignored but earns no strike.
void shard_route(MediaLink& link, p2p::Bytes datagram, rt::Instant now) {
    auto& counters = link.counters();
    auto& gate = link.shard_gate();
    if (!gate.admit(now)) {
        counters.add(LinkCounter::ignored_datagrams);
        if (gate.report_due(now)) record_link_strikes(link, 1, now);
        return;
    }
    if (link.fec_stream().tag != FecStreamTag::On) {
        counters.add(LinkCounter::ignored_datagrams);
        return;
    }
    // The size has to be read before the datagram is moved into the hook. Shards that then fail to
    // decode are included in shard_bytes; those stopped by the gate or the stream state are not.
    counters.add(LinkCounter::shard_bytes, datagram.size());
    auto shard = proto::decode_video_shard(datagram);
    if (!shard) {
        counters.add(LinkCounter::unexpected_datagrams);
        record_link_strikes(link, 1, now);
        return;
    }
    auto* hooks = link.fec_hooks();
    if (!hooks) {
        counters.add(LinkCounter::ignored_datagrams);
        return;
    }
    // Moving the vector keeps its buffer, so the shard's view into it stays valid.
    const std::uint32_t strikes = hooks->take_shard(link, *shard, std::move(datagram), now);
    if (strikes > 0) record_link_strikes(link, strikes, now);
}

// With a null sender the size test and its anomaly still apply, and a datagram that passes is
// simply discarded.
void forward(MediaLink& link, rt::Sender<p2p::Bytes>* sender, p2p::Bytes datagram) {
    if (datagram.size() > kMaxDatagram) {
        link.count_anomaly(LinkAnomalyKind::OversizeDatagram);
        return;
    }
    if (sender) (void)sender->try_send(std::move(datagram));
}

p2p::Task<void> datagram_receive_task(std::weak_ptr<MediaLink> link, std::shared_ptr<p2p::Connection> connection,
                                      rt::Sender<p2p::Bytes> sender) {
    auto executor = co_await asio::this_coro::executor;
    const auto clock = rt::clock_for(executor);
    auto owner = connection->waits_owner();
    auto datagrams = connection->datagrams();
    rt::Timer check_timer(executor, clock);
    rt::SelectRng rng(std::random_device{}());
    std::optional<rt::Instant> next_check;
    for (;;) {
        if (next_check) {
            check_timer.arm_at(*next_check);
        } else {
            check_timer.disarm();
        }
        auto picked = co_await rt::select(rt::SelectOrder::random(rng), rt::branch(datagrams),
                                          rt::branch(check_timer, next_check.has_value()));
        // The strong reference lasts for one pass only, so the task does not keep the link alive
        // while it waits.
        auto strong = link.lock();
        if (!strong) co_return;
        const rt::Instant now = clock->now();
        if (picked.index() == 0) {
            auto& received = std::get<0>(picked);
            if (!received) co_return;
            handle_link_datagram(*strong, &sender, std::move(*received), now);
        }
        auto* hooks = strong->fec_hooks();
        if (!hooks) continue;
        // With no check scheduled, the hooks are asked after each handled datagram, so a record it
        // opened is checked in the same pass. With a check due at T, a datagram handled before T
        // skips it, while one handled at T or later runs it even though the timer did not win the
        // select.
        if (!next_check) {
            if (!hooks->has_open_frames(*strong)) continue;
        } else if (now < *next_check) {
            continue;
        }
        const auto outcome = hooks->check_frames(*strong, now);
        // An empty value disarms the timer and disables its branch, leaving only datagrams to wake
        // the loop.
        next_check = outcome.next_check;
        if (outcome.strikes > 0) record_link_strikes(*strong, outcome.strikes, now);
    }
}

}  // namespace

void handle_link_datagram(MediaLink& link, rt::Sender<p2p::Bytes>* sender, p2p::Bytes datagram, rt::Instant now) {
    if (!link.authenticated()) {
        link.event_counts().add(LinkEvent::dropped_before_auth);
        return;
    }
    // An empty datagram has no tag and so equals neither constant; it goes through the datagram
    // gate to forward.
    const std::optional<std::uint8_t> tag = datagram.empty() ? std::nullopt : std::optional(datagram.front());
    const bool dialled = link.role() == LinkRole::Dialled;
    if (dialled && tag == kShardTag) {
        shard_route(link, std::move(datagram), now);
        return;
    }
    auto& gate = link.datagram_gate(now);
    if (!gate.admit(now)) {
        if (gate.report_due(now)) link.count_anomaly(LinkAnomalyKind::DatagramRate);
        return;
    }
    if (tag == kRepairTag) {
        auto* hooks = dialled ? nullptr : link.fec_hooks();
        if (hooks) {
            hooks->take_repair_request(link, std::move(datagram), now);
        } else {
            link.counters().add(LinkCounter::ignored_datagrams);
        }
        return;
    }
    if (tag == kShardTag) {  // a video shard sent to the serving side
        link.counters().add(LinkCounter::unexpected_datagrams);
        link.count_anomaly(LinkAnomalyKind::UnexpectedDatagram);
        return;
    }
    forward(link, sender, std::move(datagram));
}

void start_datagram_task_once(const std::shared_ptr<MediaLink>& link, const asio::any_io_executor& caller) {
    // The link needs its sender and connection before the first call: returning early still
    // completes the call_once, so later calls do nothing.
    std::call_once(link->datagram_task_started(), [&] {
        auto sender = link->take_datagram_sender();
        const auto& connection = link->connection();
        if (!sender || !connection) return;
        const asio::any_io_executor* runtime = link->runtime();
        link->note_datagram_task_started();
        rt::spawn_detached(runtime ? *runtime : caller,
                           datagram_receive_task(link, connection, std::move(*sender)));
    });
}

}  // namespace qm::transport
