#pragma once
// The receiving side's frame stream pipeline of one link: every incoming unidirectional stream of the
// connection is accepted with the instant it was accepted, by the idle reader itself while one waits, else by
// the acceptor task, which queues it (up to 32); 32 reader tasks read one frame from each and send the
// outcome on a 4-place event channel, in the order their reads finish.
//
// Back-pressure: when the intake stops receiving, the readers wait with their streams; the acceptor queues
// until 32 streams wait and then waits too; the QUIC layer's limit on open incoming streams holds the
// sender back. Nothing is dropped.
//
// Ending: the acceptor ends when accepting fails (the connection ended) or every reader has ended; the
// readers end once the queue is drained and closed, or the event channel is closed; the last reader's end
// closes the event channel, which the intake sees as the end of frames. Destroying the pipeline aborts all
// 33 tasks (each gives back its reservation and releases its stream) and closes the event channel.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "rt/channel.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "transport/frames/frame_reader.hpp"

namespace qm::transport {

inline constexpr std::size_t kFrameReaders = 32;
inline constexpr std::size_t kAcceptedStreamQueue = 32;
inline constexpr std::size_t kFrameEventQueue = 4;
inline constexpr rt::Duration kDefaultFrameReceiveTimeout = std::chrono::seconds(1);

class FrameStreamPipeline {
  public:
    FrameStreamPipeline(std::vector<rt::JoinHandle<void>> tasks, rt::Receiver<FrameStreamEvent> events,
                        std::weak_ptr<FramePool> pool)
        : tasks_(std::move(tasks)), events_(std::move(events)), pool_(std::move(pool)) {}
    FrameStreamPipeline(FrameStreamPipeline&&) noexcept = default;
    FrameStreamPipeline& operator=(FrameStreamPipeline&&) = delete;
    ~FrameStreamPipeline();

    rt::Receiver<FrameStreamEvent>& events() noexcept { return events_; }
    std::size_t task_count() const noexcept { return tasks_.size(); }
    // The pool, for looking at its budget and spares; the pipeline's tasks hold their own references.
    const std::weak_ptr<FramePool>& pool() const noexcept { return pool_; }

  private:
    std::vector<rt::JoinHandle<void>> tasks_;
    rt::Receiver<FrameStreamEvent> events_;
    std::weak_ptr<FramePool> pool_;
};

// Starts the acceptor and the 32 readers on `executor`. `receive_timeout` is clamped to 1 ms .. 1 s.
FrameStreamPipeline start_frame_stream_pipeline(std::shared_ptr<p2p::Connection> connection,
                                                const asio::any_io_executor& executor, rt::Duration receive_timeout);

// Takes the connection's streams only while every reader is busy (an idle reader accepts them itself),
// stamps and queues them; ends when accepting fails or every reader has ended.
asio::awaitable<void> frame_stream_accept_task(std::shared_ptr<p2p::Connection> connection,
                                               rt::Sender<AcceptedFrameStream> streams,
                                               std::shared_ptr<IdleReaders> idle);

}  // namespace qm::transport
