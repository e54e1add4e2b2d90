/*
 * Waits on a link for strikes, a frame record or a frame stream event, and turns the first one
 * worth reporting into a FrameIntakeEvent. FrameIntakeWait offers the three sources as select
 * branches, and receive_frame runs one whole wait over them. Records and stream events are read
 * only while the wait holds both of the link's receiving locks; strikes need neither. Apart from
 * that, accept_rebuilt_frame checks a rebuilt frame's bytes, and try_send_link_message queues an
 * outgoing item.
 */
#include "transport/frames/frame_intake.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "rt/select.hpp"
#include "transport/datagrams/fec_hooks.hpp"
#include "transport/datagrams/receive_task.hpp"
#include "transport/fec/frame_record.hpp"
#include "transport/frames/frame_pipeline.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {

// Both views carry `owner` along with their part of `bytes`, so `bytes` must lie in memory that
// `owner` keeps alive. The signature is not checked here.
std::expected<ReceivedFrame, FrameLostReason> accept_rebuilt_frame(std::shared_ptr<const void> owner,
                                                                   std::span<const std::uint8_t> bytes,
                                                                   std::uint32_t frame_number,
                                                                   rt::Instant created_at) noexcept {
    if (bytes.size() < kFrameHeaderBytes + 1) return std::unexpected(FrameLostReason::NotValid);
    auto header = decode_frame(bytes);
    // A header that decodes can still belong to another frame, so its number must equal the one
    // asked for.
    if (!header || header->frame_seq != frame_number) return std::unexpected(FrameLostReason::NotValid);
    return ReceivedFrame{FrameView{owner, bytes.first(kFrameHeaderBytes)},
                         FrameView{owner, bytes.subspan(kFrameHeaderBytes)},
                         *header,
                         created_at,
                         created_at,
                         1,
                         0};
}

namespace {

// One pass over what a wait took: a result to return, or nothing to wait again.
std::optional<FrameIntakeEvent> take_stream_event(MediaLink& link, std::optional<FrameStreamEvent> event) {
    if (!event) return intake::FramesEnded{close_reason_now(*link.connection())};
    auto& counts = link.event_counts();
    switch (event->outcome) {
        case FrameStreamOutcome::Frame:
            counts.add(LinkEvent::frames_received);
            return std::move(event->frame);
        // Resets and timeouts are only counted: the empty result sends poll_events on to the next
        // event.
        case FrameStreamOutcome::Reset: counts.add(LinkEvent::frames_reset); break;
        case FrameStreamOutcome::TimedOut: counts.add(LinkEvent::frames_timed_out); break;
        case FrameStreamOutcome::Malformed:
            counts.add(LinkEvent::frames_malformed);
            return std::move(event->frame);  // with its format error, for the watch to judge
        case FrameStreamOutcome::VersionMismatch:
            counts.add(LinkEvent::frames_version_mismatch);
            return std::move(event->frame);
    }
    return std::nullopt;
}

// Whether a block of the record lacked data shards, so that its rebuild needs the parity.
bool parity_restored(const fec::FrameRecord& record) {
    // The smaller of the two counts keeps the index inside `blocks`, whatever block_count says.
    const std::size_t blocks = std::min<std::size_t>(record.block_count, record.blocks.size());
    for (std::size_t b = 0; b < blocks; ++b)
        if (record.blocks[b].needs_decode) return true;
    return false;
}

FrameIntakeEvent take_record(MediaLink& link, FrameRecordItem item, FecFrameRebuilder* rebuilder, rt::Instant now) {
    // An item without a record already carries its loss reason; unlike a failed rebuild below, it
    // adds no loss count and no strike here.
    if (!item.record) {
        return intake::FrameLost{item.frame_number, static_cast<FrameLostReason>(item.lost_reason)};
    }
    // Read before the rebuild, which may take the record.
    const bool restored = parity_restored(*item.record);
    // Stays in force when neither the caller nor the link supplies a rebuilder.
    std::expected<ReceivedFrame, FrameLostReason> frame = std::unexpected(FrameLostReason::NotRebuilt);
    if (!rebuilder && link.fec_hooks()) rebuilder = link.fec_hooks()->frame_rebuilder();
    if (rebuilder) frame = rebuilder->rebuild(link, item);
    if (frame) {
        frame->datagram_flag = 1;
        frame->parity_used = restored ? 1 : 0;
        return std::move(*frame);
    }
    link.counters().add(LinkCounter::frames_lost);
    record_link_strikes(link, 1, now);  // the window is stopped: counted and announced only
    return intake::FrameLost{item.frame_number, frame.error()};
}

}  // namespace

FrameIntakeWait::FrameIntakeWait(std::shared_ptr<MediaLink> link, const asio::any_io_executor& caller,
                                 FecFrameRebuilder* rebuilder)
    : link_(std::move(link)), rebuilder_(rebuilder), clock_(rt::clock_for(caller)) {
    // Both locks or neither: if the second is taken, the first guard is dropped again at the end
    // of the scope, and the wait then sees strikes only.
    if (auto records = link_->frame_records_mutex().try_lock()) {
        if (auto pipeline = link_->frame_pipeline_mutex().try_lock()) {
            records_guard_ = std::move(*records);
            pipeline_guard_ = std::move(*pipeline);
        }
    }
    start(caller);
}

FrameIntakeWait::FrameIntakeWait(std::shared_ptr<MediaLink> link, const asio::any_io_executor& caller,
                                 FecFrameRebuilder* rebuilder, rt::AsyncMutex::Guard records,
                                 rt::AsyncMutex::Guard pipeline)
    : link_(std::move(link)),
      rebuilder_(rebuilder),
      clock_(rt::clock_for(caller)),
      records_guard_(std::move(records)),
      pipeline_guard_(std::move(pipeline)) {
    start(caller);
}

void FrameIntakeWait::start(const asio::any_io_executor& caller) {
    start_datagram_task_once(link_, caller);
    link_->strikes().stop();
    if (!holds_receiving_ends()) return;
    // The first wait to hold the lock builds the pipeline and leaves it on the link, so later
    // waits go on with the same one; the lock keeps two waits from building it twice.
    if (!link_->frame_pipeline()) {
        const auto* runtime = link_->runtime();
        link_->frame_pipeline() = std::make_shared<FrameStreamPipeline>(start_frame_stream_pipeline(
            link_->connection(), runtime ? *runtime : caller, link_->frame_receive_timeout()));
    }
    pipeline_ = link_->frame_pipeline();
}

// Without a pipeline select still needs something to watch, so the wait hands out its own quiet
// pair.
rt::WatchPoint FrameIntakeWait::events_watch() {
    if (pipeline_) return pipeline_->events().select_watch();
    return {&quiet_mutex_, &quiet_};
}

std::optional<FrameIntakeEvent> FrameIntakeWait::poll_strikes() {
    (void)link_->strikes().notify().select_poll();  // the permit only says "look at the total"
    if (auto total = link_->strikes().take_total(); total != 0) return intake::Strikes{total};
    return std::nullopt;
}

std::optional<FrameIntakeEvent> FrameIntakeWait::poll_records() {
    // Without the guard another wait may be reading this channel.
    if (!records_guard_.owns_lock()) return std::nullopt;
    auto item = link_->frame_records().select_poll();
    // The link holds the sending end, so the channel does not close while the link exists.
    if (!item || !*item) return std::nullopt;
    return take_record(*link_, std::move(**item), rebuilder_, clock_->now());
}

std::optional<FrameIntakeEvent> FrameIntakeWait::poll_events() {
    if (!pipeline_) return std::nullopt;
    // Goes on past events that were only counted, since a ready frame behind them could otherwise
    // lie unread until the next wake-up.
    for (;;) {
        auto event = pipeline_->events().select_poll();
        if (!event) return std::nullopt;
        if (auto taken = take_stream_event(*link_, std::move(*event))) return taken;
    }
}

p2p::Task<FrameIntakeEvent> receive_frame(std::shared_ptr<MediaLink> link, FecFrameRebuilder* rebuilder) {
    auto caller = co_await asio::this_coro::executor;
    start_datagram_task_once(link, caller);
    link->strikes().stop();
    // Strikes first, before waiting for the receiving ends.
    if (auto total = link->strikes().take_total(); total != 0) co_return intake::Strikes{total};
    // Records before pipeline, as in the constructor that tries the locks: with one fixed order
    // two callers cannot each hold one lock and wait for the other.
    auto records_guard = co_await link->frame_records_mutex().lock();
    auto pipeline_guard = co_await link->frame_pipeline_mutex().lock();
    FrameIntakeWait wait(link, caller, rebuilder, std::move(records_guard), std::move(pipeline_guard));
    auto strikes = wait.strikes();
    auto records = wait.records();
    auto events = wait.events();
    // When several are ready at once, the order written here decides: strikes, then records, then
    // stream events.
    auto picked =
        co_await rt::select(rt::SelectOrder::fixed(), rt::branch(strikes), rt::branch(records), rt::branch(events));
    co_return std::visit([](auto& event) { return std::move(event); }, picked);
}

// Starts the queue on the first message, on that caller's executor; for later messages `caller`
// goes unused.
void try_send_link_message(MediaLink& link, QueuedFrameStream item, const asio::any_io_executor& caller) {
    auto& cell = link.frame_queue();
    const auto& queue = cell.get_or_init([&] {
        std::weak_ptr<LinkEventCounts> counter;
        // Points at the counters but shares ownership of the link, and is kept weak so that the
        // queue does not keep the link alive through it.
        if (auto self = link.self()) counter = std::shared_ptr<LinkEventCounts>(self, &self->event_counts());
        return FrameSendQueue::start(caller, std::move(counter));
    });
    queue->try_send(std::move(item), link.event_counts());
}

}  // namespace qm::transport
