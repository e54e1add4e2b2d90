#include "transport/link/watch_wake.hpp"

#include <asio/this_coro.hpp>

#include "rt/select.hpp"

namespace qm::transport {
namespace {

// Wakes the source's waiters once the connection has ended; the source itself reads the end.
p2p::Task<void> wake_at_close(std::shared_ptr<p2p::CloseWatch> watch, std::shared_ptr<std::mutex> mutex,
                              rt::WaitList* waiters) {
    (void)co_await watch->wait();
    std::lock_guard lock(*mutex);
    waiters->wake_all();
}

}  // namespace

ConnectionCloseSource::ConnectionCloseSource(LinkHandle handle, const asio::any_io_executor& executor)
    : handle_(std::move(handle)), core_(std::make_shared<Core>()) {
    const auto& connection = handle_.link ? handle_.link->connection() : nullptr;
    if (!connection) return;
    watch_ = connection->close_watch();
    if (watch_->error()) return;
    // The mutex and list live in the core, which the task keeps alive through the mutex's reference.
    std::shared_ptr<std::mutex> mutex(core_, &core_->mutex);
    waker_ = rt::AbortOnDrop<void>(rt::spawn<void>(executor, wake_at_close(watch_, mutex, &core_->waiters)));
}

std::optional<CloseReason> ConnectionCloseSource::select_poll() {
    if (!watch_) return CloseReason{};  // no connection: it is as good as ended
    auto error = watch_->error();
    if (!error) return std::nullopt;
    const std::uint32_t local = handle_.close_code ? handle_.close_code->code().value_or(0) : 0;
    return close_reason_from(error, local);
}

namespace detail {
namespace {

// The watch's one-shot deadline: taking it disarms the timer.
struct DeadlineSource {
    rt::Timer* timer{nullptr};
    std::optional<wake::DeadlineReached> select_poll() {
        if (!timer->select_poll()) return std::nullopt;
        timer->disarm();
        return wake::DeadlineReached{};
    }
    rt::WatchPoint select_watch() { return timer->select_watch(); }
};

struct DirectPathSource {
    rt::WatchReceiver<bool>* receiver{nullptr};
    std::optional<wake::DirectPathChanged> select_poll() {
        auto changed = receiver->select_poll();
        if (!changed) return std::nullopt;
        return wake::DirectPathChanged{*changed ? wake::kPathChanged : wake::kPathSenderGone};
    }
    rt::WatchPoint select_watch() { return receiver->select_watch(); }
};

template <class S>
rt::Branch<S> branch_if(S* source, bool enabled) {
    return rt::Branch<S>{source, enabled && source != nullptr};
}

}  // namespace

p2p::Task<UntypedWake> wait_watch_wake_untyped(UntypedBranches branches, WatchEnabled enabled) {
    const auto executor = co_await asio::this_coro::executor;
    const bool linked = static_cast<bool>(branches.link);

    // The sources of this wait; a branch that is left out keeps a source that is never looked at.
    std::optional<ControlRecordWait> control;
    if (enabled.control && branches.control) control.emplace(*branches.control, executor);
    ControlRecordWait::Stream control_stream = control ? control->stream() : ControlRecordWait::Stream{};
    ControlRecordWait::Deadline control_deadline = control ? control->deadline() : ControlRecordWait::Deadline{};

    std::optional<ConnectionCloseSource> closed;
    if (linked) closed.emplace(branches.link, executor);

    DeadlineSource deadline{branches.deadline};
    DirectPathSource path{branches.direct_path};

    std::optional<FrameIntakeWait> intake;
    if (enabled.intake && linked) intake.emplace(branches.link.link, executor, branches.rebuilder);
    FrameIntakeWait::Strikes intake_strikes = intake ? intake->strikes() : FrameIntakeWait::Strikes{};
    FrameIntakeWait::Records intake_records = intake ? intake->records() : FrameIntakeWait::Records{};
    FrameIntakeWait::Events intake_events = intake ? intake->events() : FrameIntakeWait::Events{};

    std::optional<LinkDatagramSource> datagrams;
    if (enabled.datagram && linked) datagrams.emplace(branches.link.link, executor);

    // The branches in their fixed order; the control record and the intake take several sources each.
    auto b0 = branch_if(branches.messages, true);
    auto b1 = branch_if(control ? &control_stream : nullptr, true);
    auto b1_deadline = branch_if(control ? &control_deadline : nullptr, true);
    auto b2 = branch_if(closed ? &*closed : nullptr, true);
    auto b3 = branch_if(branches.tick, true);
    auto b4 = branch_if(branches.deadline ? &deadline : nullptr, enabled.deadline);
    auto b5 = branch_if(branches.direct_path ? &path : nullptr, enabled.path);
    auto b6_strikes = branch_if(intake ? &intake_strikes : nullptr, true);
    auto b6_records = branch_if(intake ? &intake_records : nullptr, true);
    auto b6_events = branch_if(intake ? &intake_events : nullptr, true);
    auto b7 = branch_if(datagrams ? &*datagrams : nullptr, true);

    auto picked = co_await rt::select(rt::SelectOrder::fixed(), b0, b1, b1_deadline, b2, b3, b4, b5, b6_strikes,
                                      b6_records, b6_events, b7);
    UntypedWake out;
    switch (picked.index()) {
        case 0: out = MessageTaken{}; break;
        case 1: out = wake::ControlRead{std::move(std::get<1>(picked))}; break;
        case 2: out = wake::ControlRead{std::move(std::get<2>(picked))}; break;
        case 3: out = wake::ConnectionClosed{std::get<3>(picked)}; break;
        case 4: out = wake::Tick{std::get<4>(picked)}; break;
        case 5: out = std::get<5>(picked); break;
        case 6: out = std::get<6>(picked); break;
        case 7: out = wake::Intake{std::move(std::get<7>(picked))}; break;
        case 8: out = wake::Intake{std::move(std::get<8>(picked))}; break;
        case 9: out = wake::Intake{std::move(std::get<9>(picked))}; break;
        default: out = wake::LinkDatagram{std::move(std::get<10>(picked))}; break;
    }
    co_return out;
}

}  // namespace detail
}  // namespace qm::transport
