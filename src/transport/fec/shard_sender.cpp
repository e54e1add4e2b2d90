#include "transport/fec/shard_sender.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include "rt/timer.hpp"
#include "transport/fec/link_fec.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {

std::size_t shard_step_budget(std::uint32_t pacing_rate) noexcept {
    return std::clamp<std::size_t>(pacing_rate / 800, kMinStepBytes, kMaxStepBytes);
}

p2p::Task<ShardSendOutcome> send_frame_shards(std::shared_ptr<MediaLink> link,
                                              std::shared_ptr<const fec::FecBlockPlan> plan,
                                              std::uint16_t loss_per_mille, rt::Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    auto* fec = link_fec(*link);
    const auto connection = link->connection();
    if (!fec || !connection || !plan) co_return ShardSendOutcome::Failed;
    rt::Instant now = clock->now();
    if (now >= deadline) co_return ShardSendOutcome::Late;
    fec->state().record_sent_frame(*plan, loss_per_mille, now);
    link->counters().add(LinkCounter::blocks_completed, plan->block_count);
    link->counters().add(LinkCounter::frame_bytes, plan->frame_len);

    fec::FecCursor cursor{plan, loss_per_mille, 0, 0};
    std::optional<SharedBuffer> next = fec::next_fec_shard(cursor);
    // The cursor has just handed out a data shard when it stands at most k past the start of its block.
    const auto handed_data = [&] { return cursor.block < plan->block_count && cursor.shard <= plan->blocks[cursor.block].k; };
    std::uint32_t data_left = 0;
    for (std::uint8_t b = 0; b < plan->block_count && b < fec::kMaxBlocksPerFrame; ++b) data_left += plan->blocks[b].k;
    bool next_is_data = next && handed_data();
    rt::Instant step_start = now;
    std::size_t step_bytes = 0;
    while (next) {
        now = clock->now();
        if (now >= deadline) co_return data_left > 0 ? ShardSendOutcome::Late : ShardSendOutcome::ParityDropped;
        if (now - step_start >= kShardSendStep) {
            step_start = now;
            step_bytes = 0;
        }
        const std::size_t length = next->size();
        const bool over_step = step_bytes > 0 && step_bytes + length > shard_step_budget(link->pacing_rate());
        if (over_step || datagram_send_free(*connection) < length) {
            const rt::Instant wake = std::min(step_start + kShardSendStep, deadline);
            co_await rt::sleep_until(wake);
            continue;
        }
        auto payload = std::make_shared<const p2p::Bytes>(next->bytes().begin(), next->bytes().end());
        const DatagramSendResult sent = send_datagram(*link, std::move(payload));
        if (!std::holds_alternative<datagram_send::Sent>(sent)) co_return ShardSendOutcome::Failed;
        link->counters().add(LinkCounter::shard_bytes, length);
        fec->state().note_shards_sent(now, length);
        step_bytes += length;
        if (next_is_data && data_left > 0) --data_left;
        next = fec::next_fec_shard(cursor);
        next_is_data = next && handed_data();
    }
    co_return ShardSendOutcome::Sent;
}

p2p::Task<VideoSendOutcome> send_video_frame(std::shared_ptr<MediaLink> link, SignedFrame frame,
                                             std::shared_ptr<const fec::FecBlockPlan> plan, rt::Instant deadline) {
    VideoSendOutcome outcome;
    auto* fec = link_fec(*link);
    if (plan && fec && link->connection()) {
        const fec::SendParamsAnswer answer = fec->state().send_usable(link->connection()->max_datagram_size());
        if (answer.usable != 0) {
            outcome.as_shards = true;
            outcome.shards = co_await send_frame_shards(link, std::move(plan), answer.loss_per_mille, deadline);
            co_return outcome;
        }
    }
    outcome.stream = co_await send_frame_on_stream(std::move(link), std::move(frame), deadline);
    co_return outcome;
}

}  // namespace qm::transport
