#include "transport/frames/frame_pipeline.hpp"

#include <algorithm>

namespace qm::transport {

FrameStreamPipeline::~FrameStreamPipeline() {
    for (auto& task : tasks_) {
        if (task) task.abort();
    }
    events_.close();
    tasks_.clear();
}

asio::awaitable<void> frame_stream_accept_task(std::shared_ptr<p2p::Connection> connection,
                                               rt::Sender<AcceptedFrameStream> streams) {
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    for (;;) {
        auto stream = co_await connection->accept_uni();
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
    auto pool = std::make_shared<FramePool>();
    auto [event_sender, event_receiver] = rt::channel<FrameStreamEvent>(kFrameEventQueue);

    std::vector<rt::JoinHandle<void>> tasks;
    tasks.reserve(1 + kFrameReaders);
    tasks.push_back(rt::spawn(executor, frame_stream_accept_task(std::move(connection), std::move(stream_sender))));
    for (std::size_t i = 0; i < kFrameReaders; ++i) {
        tasks.push_back(rt::spawn(executor, frame_reader_task(receive_timeout, shared, pool, event_sender)));
    }
    std::weak_ptr<FramePool> weak_pool = pool;
    return FrameStreamPipeline(std::move(tasks), std::move(event_receiver), std::move(weak_pool));
}

}  // namespace qm::transport
