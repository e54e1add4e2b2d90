/*
 * Runs the task behind a link's frame send queue, plus the hand-over that feeds it. Streams pass
 * through the channel into a list that only the task touches, sorted by deadline, so the front
 * entry alone decides when the timer fires. Refused and expired streams go through the same reset,
 * which keeps code and counting alike.
 */
#include "transport/frames/frame_send_queue.hpp"

#include <asio/this_coro.hpp>

#include <deque>
#include <optional>

#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/frames/received_frame.hpp"

namespace qm::transport {

void reset_late_frame_stream(p2p::SendStream& stream, LinkEventCounts* counter) {
    if (stream.reset(kFrameStreamLate) && counter) counter->add(LinkEvent::frame_streams_abandoned);
}

std::shared_ptr<FrameSendQueue> FrameSendQueue::start(const asio::any_io_executor& executor,
                                                      std::weak_ptr<LinkEventCounts> task_counter) {
    auto [sender, receiver] = rt::channel<QueuedFrameStream>(kFrameSendQueuePlaces);
    rt::spawn_detached(executor, frame_send_queue_task(std::move(receiver), std::move(task_counter)));
    return std::make_shared<FrameSendQueue>(std::move(sender));
}

void FrameSendQueue::try_send(QueuedFrameStream item, LinkEventCounts& counter) {
    auto sent = sender_.try_send(std::move(item));
    if (!sent) {
        auto& refused = sent.error().value;
        if (refused.stream) reset_late_frame_stream(*refused.stream, &counter);
    }
}

asio::awaitable<void> frame_send_queue_task(rt::Receiver<QueuedFrameStream> receiver,
                                            std::weak_ptr<LinkEventCounts> counter) {
    auto executor = co_await asio::this_coro::executor;
    rt::Timer timer(executor);
    std::deque<QueuedFrameStream> pending;
    std::optional<rt::Instant> armed;
    for (;;) {
        std::optional<rt::Instant> front;
        if (!pending.empty()) front = pending.front().deadline;
        // Keeps the timer set exactly while something is pending, so the timer branch can win only
        // when there is a front entry to take.
        if (front != armed) {
            if (front) {
                timer.arm_at(*front);
            } else {
                timer.disarm();
            }
            armed = front;
        }
        // Hand-overs are looked at before the timer, so a closed, drained channel ends the task
        // even when a deadline is due.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(receiver),
                                          rt::branch(timer, armed.has_value()));
        if (picked.index() == 0) {
            auto item = std::move(std::get<0>(picked));
            if (!item) co_return;  // closed and empty: waiting streams are released without a reset
            // Searches from the back past strictly later deadlines: with 10, 20, 20 pending, a new
            // 20 goes last and a 15 goes after the 10.
            auto at = pending.end();
            while (at != pending.begin() && std::prev(at)->deadline > item->deadline) --at;
            pending.insert(at, std::move(*item));
            continue;
        }
        auto expired = std::move(pending.front());
        pending.pop_front();
        // Held for this one reset only, so waiting streams never keep the counters alive.
        auto alive = counter.lock();
        reset_late_frame_stream(*expired.stream, alive.get());
    }
}

}  // namespace qm::transport
