/*
 * Builds the sources behind a single wait on a stream's connection. The constructor of the source
 * set decides which branches take part, creates the sources they need and points each branch at a
 * member of the same object. A select then polls the branches, and small adapters turn raw results
 * into wake values. The end of the connection has no wait list of its own here, so a spawned task
 * turns it into a wake.
 */
#include "transport/link/watch_wake.hpp"

namespace qm::transport {
namespace {

// Wakes the source's waiters once the connection has ended; the source itself reads the end.
p2p::Task<void> wake_at_close(std::shared_ptr<p2p::CloseWatch> watch, std::shared_ptr<std::mutex> mutex,
                              rt::WaitList* waiters) {
    (void)co_await watch->wait();
    // This is the mutex select_watch hands out together with the list, so the list is only woken
    // under it.
    std::lock_guard lock(*mutex);
    waiters->wake_all();
}

}  // namespace

ConnectionCloseSource::ConnectionCloseSource(LinkHandle handle, const asio::any_io_executor& executor)
    : handle_(std::move(handle)), core_(std::make_shared<Core>()) {
    // The nullptr arm makes the whole expression a shared_ptr by value; the reference extends that
    // temporary's life to the end of the constructor.
    const auto& connection = handle_.link ? handle_.link->connection() : nullptr;
    if (!connection) return;
    watch_ = connection->close_watch();
    // A connection that has already ended makes select_poll ready at the first look, so no task is
    // needed to wake anyone.
    if (watch_->error()) return;
    // The mutex and list live in the core, which the task keeps alive through the mutex's reference.
    std::shared_ptr<std::mutex> mutex(core_, &core_->mutex);
    waker_ = rt::AbortOnDrop<void>(rt::spawn<void>(executor, wake_at_close(watch_, mutex, &core_->waiters)));
}

std::optional<CloseReason> ConnectionCloseSource::select_poll() {
    if (!watch_) return CloseReason{};  // no connection: it is as good as ended
    auto error = watch_->error();
    if (!error) return std::nullopt;
    // A handle without a close-code cell, or with an empty one, yields local code 0.
    const std::uint32_t local = handle_.close_code ? handle_.close_code->code().value_or(0) : 0;
    return close_reason_from(error, local);
}

namespace detail {

std::optional<wake::DeadlineReached> WatchWakeSources::Deadline::select_poll() {
    if (!timer->select_poll()) return std::nullopt;
    timer->disarm();
    return wake::DeadlineReached{};
}

std::optional<wake::DirectPathChanged> WatchWakeSources::DirectPath::select_poll() {
    auto changed = receiver->select_poll();
    if (!changed) return std::nullopt;
    // The outer optional says whether there is news, the inner bool which kind: true is a changed
    // value, false a sender that is gone.
    return wake::DirectPathChanged{*changed ? wake::kPathChanged : wake::kPathSenderGone};
}

WatchWakeSources::WatchWakeSources(ControlRecvHalf* control, const LinkHandle& link, rt::Interval* interval,
                                   rt::Timer* timer, rt::WatchReceiver<bool>* direct_path,
                                   FecFrameRebuilder* rebuilder, WatchEnabled enabled,
                                   const asio::any_io_executor& executor)
    : deadline_{timer}, path_{direct_path} {
    const bool linked = static_cast<bool>(link);
    // Stream and deadline are two views of one control wait, so control_ has to be filled before
    // either is taken from it.
    if (enabled.control && control) {
        control_.emplace(*control, executor);
        control_stream_ = control_->stream();
        control_deadline_ = control_->deadline();
        control_stream = {&control_stream_, true};
        control_deadline = {&control_deadline_, true};
    }
    // Without a link the branch stays off. A close source that has no connection is ready at every
    // poll and would end each wait at once.
    if (linked) {
        closed_.emplace(link, executor);
        closed = {&*closed_, true};
    }
    tick = {interval, interval != nullptr};
    // The adapter holds the timer pointer even when it is null; this flag is what keeps a null
    // timer from being polled.
    deadline = {&deadline_, enabled.deadline && timer != nullptr};
    path = {&path_, enabled.path && direct_path != nullptr};
    if (enabled.intake && linked) {
        intake_.emplace(link.link, executor, rebuilder);
        intake_strikes_ = intake_->strikes();
        intake_records_ = intake_->records();
        intake_events_ = intake_->events();
        intake_strikes = {&intake_strikes_, true};
        intake_records = {&intake_records_, true};
        intake_events = {&intake_events_, true};
    }
    if (enabled.datagram && linked) {
        datagrams_.emplace(link.link, executor);
        datagrams = {&*datagrams_, true};
    }
}

}  // namespace detail
}  // namespace qm::transport
