/*
 * Sends one frame to one viewer, either as paced datagrams or on a frame stream. send_video_frame
 * makes the choice and hands the plan to send_frame_shards, which walks a cursor over the shards
 * in a loop: check the deadline, send one burst, pause, repeat. Between bursts `current` holds the
 * next unsent shard, and `data_left` tells whether data shards are still missing when the deadline
 * stops the loop.
 */
#include "transport/fec/shard_sender.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

#include "rt/timer.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/fec/shard_pacing.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {

namespace {

// Drops what the cursor has left (the current shard included) and answers how many shards that was.
std::uint64_t drop_rest(std::optional<SharedBuffer>& current, fec::FecCursor& cursor) {
    std::uint64_t dropped = current ? 1 : 0;
    current.reset();
    while (fec::next_fec_shard(cursor)) ++dropped;
    return dropped;
}

// Whether the plan was cut from this very frame: its number and its length on the wire.
bool plan_fits(const fec::FecBlockPlan* plan, const SignedFrame& frame) noexcept {
    return plan && frame.bytes && plan->frame_id == frame.header.frame_seq &&
           plan->frame_len == frame.bytes->size();
}

}  // namespace

p2p::Task<ShardSendOutcome> send_frame_shards(std::shared_ptr<MediaLink> link,
                                              std::shared_ptr<const fec::FecBlockPlan> plan,
                                              std::uint16_t loss_per_mille, rt::Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    auto* fec = link_fec(*link);
    const auto connection = link->connection();
    if (!fec || !connection || !plan) co_return ShardSendOutcome::Failed;
    rt::Instant now = clock->now();
    fec->state().record_sent_frame(*plan, loss_per_mille, now);
    link->counters().add(LinkCounter::blocks_completed, plan->block_count);
    link->counters().add(LinkCounter::frame_bytes, plan->frame_len);

    // Fixed for the whole frame, while the pauses below read the pacing rate anew each time.
    const std::size_t budget = fec::burst_budget(link->pacing_rate());
    fec::FecCursor cursor{plan, loss_per_mille, 0, 0};
    std::optional<SharedBuffer> current = fec::next_fec_shard(cursor);
    // The cursor has just handed out a data shard when it stands at most k past the start of its block.
    const auto handed_data = [&] { return cursor.block < plan->block_count && cursor.shard <= plan->blocks[cursor.block].k; };
    std::uint32_t data_left = 0;
    // Two blocks with k of 10 and 8 start this at 18; once those 18 have gone out it is 0, and a
    // stop at the deadline counts as ParityDropped.
    for (std::uint8_t b = 0; b < plan->block_count && b < fec::kMaxBlocksPerFrame; ++b) data_left += plan->blocks[b].k;
    // Asked right after the cursor moves, because handed_data describes the shard handed out last.
    bool current_is_data = current && handed_data();
    while (current) {
        now = clock->now();
        // Tested once per round, so a burst that began in time is not cut off when the deadline
        // passes meanwhile.
        if (now >= deadline) {
            link->counters().add(LinkCounter::shards_late, drop_rest(current, cursor));
            co_return data_left > 0 ? ShardSendOutcome::Late : ShardSendOutcome::ParityDropped;
        }
        std::size_t space = datagram_send_free(*connection);
        // With a budget of 60,000 and 45,000 bytes held, 15,000 are allowed: twelve shards of
        // 1,200 bytes go out and the thirteenth waits for the next round.
        std::size_t allowed = fec::burst_allowance(budget, fec::send_buffer_held(space));
        std::size_t burst = 0;
        while (current && current->size() <= allowed && current->size() <= space) {
            const std::size_t length = current->size();
            auto payload = std::make_shared<const p2p::Bytes>(current->bytes().begin(), current->bytes().end());
            const DatagramSendResult sent = send_datagram(*link, std::move(payload));
            if (!std::holds_alternative<datagram_send::Sent>(sent)) co_return ShardSendOutcome::Failed;
            allowed -= length;
            space -= length;
            burst += length;
            if (current_is_data && data_left > 0) --data_left;
            current = fec::next_fec_shard(cursor);
            current_is_data = current && handed_data();
        }
        if (burst > 0) {
            link->counters().add(LinkCounter::shard_bytes, burst);
            fec->state().note_shards_sent(now, burst);
        }
        if (!current) break;
        // The free space is read again, since the burst has filled some of it and the connection
        // may have emptied some.
        const fec::PacingPause pause = fec::pause_after_burst(
            budget, fec::send_buffer_held(datagram_send_free(*connection)), burst > 0, link->pacing_rate());
        if (pause.yield_only) {
            co_await asio::post(executor, asio::use_awaitable);
        } else {
            // Waking at the deadline at the latest brings the loop back to its deadline test,
            // which drops the rest.
            co_await rt::sleep_until(std::min(rt::saturating_add(clock->now(), pause.sleep), deadline));
        }
    }
    co_return ShardSendOutcome::Sent;
}

p2p::Task<VideoSendOutcome> send_video_frame(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                             std::shared_ptr<const fec::FecBlockPlan> plan, rt::Instant deadline) {
    VideoSendOutcome outcome;
    // Only a link whose send parameters were set has its error correction installed; others never take
    // shards.
    auto* fec = dynamic_cast<fec::LinkFec*>(link->fec_hooks());
    if (fec && link->connection()) {
        const fec::SendParamsAnswer answer = fec->state().send_usable(link->connection()->max_datagram_size());
        if (answer.usable != 0) {
            if (plan_fits(plan.get(), frame)) {
                outcome.as_shards = true;
                // From here there is no way back to the stream: a Late or Failed result is
                // returned as it is.
                outcome.shards =
                    co_await send_frame_shards(link, std::move(plan), answer.loss_per_mille, deadline);
                co_return outcome;
            }
            fec->state().note_plan_mismatch();
        }
    }
    // as_shards is still false here, so the result is in `stream`; the default in `shards` then
    // says nothing about the frame.
    outcome.stream = co_await send_frame_on_stream(std::move(link), std::move(frame), deadline);
    co_return outcome;
}

}  // namespace qm::transport
