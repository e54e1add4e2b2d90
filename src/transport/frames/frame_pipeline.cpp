#include "transport/frames/frame_pipeline.hpp"

#include <algorithm>

#include "rt/select.hpp"

namespace qm::transport {

FrameStreamPipeline::~FrameStreamPipeline() {
    for (auto& task : tasks_) {
        if (task) task.abort();
    }
    events_.close();
    tasks_.clear();
}

namespace {

// The connection's next stream while no reader is idle (an idle reader accepts it itself), and the
// connection's end at once; the queued streams come before the end.
struct AcceptWhileReadersBusy {
    p2p::Connection* connection;
    IdleReaders* idle;
    std::optional<p2p::ConnResult<std::unique_ptr<p2p::RecvStream>>> select_poll() {
        if (idle->count.load(std::memory_order_acquire) > 0 && !connection->error()) return std::nullopt;
        return connection->try_accept_uni();
    }
    rt::WatchPoint select_watch() { return connection->accept_uni_watch(); }
};

}  // namespace

asio::awaitable<void> frame_stream_accept_task(std::shared_ptr<p2p::Connection> connection,
                                               rt::Sender<AcceptedFrameStream> streams,
                                               std::shared_ptr<IdleReaders> idle) {
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    auto owner = connection->waits_owner();
    for (;;) {
        AcceptWhileReadersBusy incoming{connection.get(), idle.get()};
        auto picked =
            co_await rt::select(rt::SelectOrder::fixed(), rt::branch(incoming), rt::branch(idle->none_left));
        if (picked.index() == 1) continue;  // every reader is busy now: look again
        auto& stream = std::get<0>(picked);
        if (!stream) co_return;
        // A named item: g++ 12 destroys a braced temporary inside a co_await expression twice.
        AcceptedFrameStream item{std::move(*stream), clock->now()};
        auto sent = co_await streams.send(std::move(item));
        if (!sent) co_return;  // every reader has ended; the stream goes with the refused item
    }
}

FrameStreamPipeline start_frame_stream_pipeline(std::shared_ptr<p2p::Connection> connection,
                                                const asio::any_io_executor& executor, rt::Duration receive_timeout) {
    receive_timeout = std::clamp<rt::Duration>(receive_timeout, std::chrono::milliseconds(1), std::chrono::seconds(1));
    auto [stream_sender, stream_receiver] = rt::channel<AcceptedFrameStream>(kAcceptedStreamQueue);
    auto shared = std::make_shared<SharedFrameStreams>();
    shared->receiver = std::move(stream_receiver);
    shared->connection = connection;
    auto pool = std::make_shared<FramePool>();
    // The intake takes a reader's event as soon as the reader suspends, not behind the connection's queued
    // work (its acknowledgements and credit).
    auto [event_sender, event_receiver] =
        rt::channel<FrameStreamEvent>(kFrameEventQueue, rt::ChannelWake::HandOver);

    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(1 + kFrameReaders);
    tasks.push_back(rt::spawn(
        executor, frame_stream_accept_task(std::move(connection), std::move(stream_sender), shared->idle)));
    for (std::size_t i = 0; i < kFrameReaders; ++i) {
        tasks.push_back(rt::spawn(executor, frame_reader_task(receive_timeout, shared, pool, event_sender)));
    }
    std::weak_ptr<FramePool> weak_pool = pool;
    return FrameStreamPipeline(std::move(tasks), std::move(event_receiver), std::move(weak_pool));
}

}  // namespace qm::transport
