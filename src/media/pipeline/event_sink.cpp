/*
 * Queues pipeline events under a latch mutex shared by copies of the sink. The latch is locked
 * before the queue's own mutex, an order that new code must keep.
 */
#include "media/pipeline/event_sink.hpp"

namespace qm::media {

// Holding the latch through the send keeps an event from slipping in behind `Ended`.
void EventSink::post_event(PipelineEvent event) {
    std::lock_guard lock(latch_->mutex);
    if (latch_->closed) return;
    (void)sender_.try_send(std::move(event));
}

void EventSink::post_final_event(PipelineEnd end) {
    std::lock_guard lock(latch_->mutex);
    if (latch_->closed) return;
    latch_->closed = true;
    PipelineEvent ended = pipeline_event::Ended{end};
    for (int attempt = 0; attempt < kFinalEventAttempts; ++attempt) {
        // Sent as a copy, so the event is still whole for another attempt when the channel is
        // full.
        auto sent = sender_.try_send(ended);
        if (sent) return;
        if (sent.error().error != rt::RtError::Full) return;  // the receiver is gone
        drop_oldest();
    }
}

bool EventSink::latch_closed() const {
    std::lock_guard lock(latch_->mutex);
    return latch_->closed;
}

bool EventSink::drop_oldest() {
    PipelineEvent dropped;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->queue.empty()) return false;
        dropped = std::move(queue_->queue.front());
        queue_->queue.pop_front();
    }
    // Notified after the queue lock is released, so the woken waiter does not run straight into
    // it.
    queue_->writable.notify_one();
    return true;
}

EventChannel make_event_channel(std::size_t capacity) {
    auto core = std::make_shared<rt::detail::ThreadChannelCore<PipelineEvent>>(capacity);
    return EventChannel{EventSink(rt::ThreadSender<PipelineEvent>(core), core, std::make_shared<EndLatch>()),
                        rt::ThreadReceiver<PipelineEvent>(core)};
}

}  // namespace qm::media
