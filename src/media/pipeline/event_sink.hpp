#pragma once
// The pipeline's event channel and the two ways onto it.
//
// The channel is bounded (16) and carries PipelineEvent values; the engine's `node-fwd-video-ev` forwarder
// holds its receiving end. The pacer thread, the encode thread and the pipeline handle each hold an
// EventSink: a sender, a way to take out the oldest queued event (used only to make room for `Ended`), and
// the pipeline's end latch.
//
// Guarantees:
// - `post_event` puts an ordinary event on the channel once: when the channel is full or its receiver is
//   gone, the event is dropped. Nothing is accepted once the latch is closed.
// - `post_final_event` sends `Ended` exactly once per pipeline, whoever calls it first (the pacer thread at
//   its end, or the stop when the thread did not finish in time): it closes the latch, then makes room by
//   dropping the oldest events (17 attempts at most). Later calls, and every later `post_event`, do
//   nothing. Both hold the latch while they send, so no event is ever queued after `Ended`.
// Neither call blocks beyond the latch and the channel's own lock.

#include <memory>
#include <mutex>

#include "media/pipeline/records.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

inline constexpr int kFinalEventAttempts = 17;

// A mutex over one bool: closed once `Ended` went out (or was given up on).
struct EndLatch {
    std::mutex mutex;
    bool closed{false};
};

class EventSink {
  public:
    EventSink(rt::ThreadSender<PipelineEvent> sender,
              std::shared_ptr<rt::detail::ThreadChannelCore<PipelineEvent>> queue, std::shared_ptr<EndLatch> latch)
        : sender_(std::move(sender)), queue_(std::move(queue)), latch_(std::move(latch)) {}

    // Drops `event` when the latch is closed or the channel is full or gone.
    void post_event(PipelineEvent event);
    // `Ended` with `end`, unless an `Ended` was already sent.
    void post_final_event(PipelineEnd end);

    bool latch_closed() const;

  private:
    bool drop_oldest();

    rt::ThreadSender<PipelineEvent> sender_;
    std::shared_ptr<rt::detail::ThreadChannelCore<PipelineEvent>> queue_;
    std::shared_ptr<EndLatch> latch_;
};

struct EventChannel {
    EventSink sink;  // clone it for each holder
    rt::ThreadReceiver<PipelineEvent> receiver;
};

// A new event channel of `capacity` with its end latch.
EventChannel make_event_channel(std::size_t capacity = kEventChannelCapacity);

}  // namespace qm::media
