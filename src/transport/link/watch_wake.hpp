#pragma once
// The viewer's one wait on everything that can happen to a watched stream's connection.
//
// `wait_watch_wake` (branches, enabled) -> `WatchWake`: looks at up to eight branches and returns the first
// that is ready, in this fixed order on every look:
//   0 `WatchMessage`       the watch's own channel: its next item, or none once every sender is gone;
//   1 `ControlRead`        the next control record (`read_control_record`'s result);
//   2 `ConnectionClosed`   the connection has ended, with the reason `conn_close_reason` gives;
//   3 `Tick`               the watch's interval ticked (the instant the tick was due);
//   4 `DeadlineReached`    the watch's one-shot deadline passed; the wait disarms the timer;
//   5 `DirectPathChanged`  0 when the link's `direct_path` value changed, 1 when its sender is gone;
//   6 `Intake`             the next `FrameIntakeEvent` (`receive_frame`'s result);
//   7 `LinkDatagram`       the next datagram of `recv_link_datagram`, or the connection's close reason.
// If none is ready it sleeps until one of them may be, then looks again from branch 0. So a waiting control
// record always wins over a frame, a frame over a datagram, and the watch's channel over everything.
//
// Branches 0, 2 and 3 always take part (a missing channel, link or interval leaves its branch out); 1, 4,
// 5, 6 and 7 only when `enabled` says so and their source is given. The sources of branches 1, 2, 6 and 7
// are made afresh for every wait and dropped when it returns; a branch that did not win gives up nothing:
// a half-read control record stays in its receive half, frames and datagrams stay in their channels, and
// the intake's hold on the link's receiving ends is released. The watch's channel, interval, timer and path
// subscription are its own and outlive the wait. Aborting the waiting task ends the wait with asio's
// operation_aborted, as every runtime wait does; nothing else here fails other than through its result.
// Runs on the connection's executor.

#include <asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "p2p/quic.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "rt/watch.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/link/link.hpp"

namespace qm::transport {

namespace wake {
template <class Message>
struct WatchMessage {
    std::optional<Message> message;  // none: the channel is closed
};
struct ControlRead {
    ControlReadResult result;
};
struct ConnectionClosed {
    CloseReason reason;
    friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};
struct Tick {
    rt::Instant at;
    friend bool operator==(const Tick&, const Tick&) = default;
};
struct DeadlineReached {
    friend bool operator==(const DeadlineReached&, const DeadlineReached&) = default;
};
inline constexpr std::uint8_t kPathChanged = 0;
inline constexpr std::uint8_t kPathSenderGone = 1;
struct DirectPathChanged {
    std::uint8_t what{kPathChanged};
    friend bool operator==(const DirectPathChanged&, const DirectPathChanged&) = default;
};
struct Intake {
    FrameIntakeEvent event;
};
struct LinkDatagram {
    LinkDatagramResult result;
};
}  // namespace wake

template <class Message>
using WatchWake = std::variant<wake::WatchMessage<Message>, wake::ControlRead, wake::ConnectionClosed, wake::Tick,
                               wake::DeadlineReached, wake::DirectPathChanged, wake::Intake, wake::LinkDatagram>;

// What the watch waits on; every pointer is the watch's own and must outlive the wait.
template <class Message>
struct WatchBranches {
    rt::Receiver<Message>* messages{nullptr};        // 0
    ControlRecvHalf* control{nullptr};               // 1
    LinkHandle link;                                 // 2, 6, 7
    rt::Interval* tick{nullptr};                     // 3
    rt::Timer* deadline{nullptr};                    // 4
    rt::WatchReceiver<bool>* direct_path{nullptr};   // 5
    FecFrameRebuilder* rebuilder{nullptr};           // 6: where error correction rebuilds frame records
};

// The branches that take part in this wait besides 0, 2 and 3.
struct WatchEnabled {
    bool control{false};
    bool deadline{false};
    bool path{false};
    bool intake{false};
    bool datagram{false};
};

// The end of a link's connection as a select source: ready once the connection has ended, and from then on
// at every poll, with the reason `conn_close_reason` gives (the local code from the handle's cell). It
// starts one small task that only waits for the end to wake it; the task is aborted when the source goes.
class ConnectionCloseSource {
  public:
    ConnectionCloseSource(LinkHandle handle, const asio::any_io_executor& executor);
    ConnectionCloseSource(const ConnectionCloseSource&) = delete;
    ConnectionCloseSource& operator=(const ConnectionCloseSource&) = delete;

    std::optional<CloseReason> select_poll();
    rt::WatchPoint select_watch() { return {&core_->mutex, &core_->waiters}; }

  private:
    struct Core {
        std::mutex mutex;
        rt::WaitList waiters;
    };
    LinkHandle handle_;
    std::shared_ptr<p2p::CloseWatch> watch_;
    std::shared_ptr<Core> core_;
    rt::AbortOnDrop<void> waker_;
};

namespace detail {

// The sources of one wait besides the watch's own channel, made when the wait starts and dropped when it
// returns, with every branch but 0 in its fixed place. The wait's coroutine owns this object and awaits
// its one select to the end, so no source outlives its owner or is looked at after it is gone; the watch's
// channel is the caller's and is looked at in place. Not copyable or movable: its branches point into it.
class WatchWakeSources {
  public:
    // Everything by reference or pointer: the wait passes no temporary that needs destroying.
    WatchWakeSources(ControlRecvHalf* control, const LinkHandle& link, rt::Interval* tick, rt::Timer* deadline,
                     rt::WatchReceiver<bool>* direct_path, FecFrameRebuilder* rebuilder, WatchEnabled enabled,
                     const asio::any_io_executor& executor);
    WatchWakeSources(const WatchWakeSources&) = delete;
    WatchWakeSources& operator=(const WatchWakeSources&) = delete;

    // The deadline: taking it disarms the timer.
    struct Deadline {
        rt::Timer* timer{nullptr};
        std::optional<wake::DeadlineReached> select_poll();
        rt::WatchPoint select_watch() { return timer->select_watch(); }
    };
    struct DirectPath {
        rt::WatchReceiver<bool>* receiver{nullptr};
        std::optional<wake::DirectPathChanged> select_poll();
        rt::WatchPoint select_watch() { return receiver->select_watch(); }
    };

    // Branches 1 to 7; the control record and the intake take several sources each.
    rt::Branch<ControlRecordWait::Stream> control_stream{nullptr, false};
    rt::Branch<ControlRecordWait::Deadline> control_deadline{nullptr, false};
    rt::Branch<ConnectionCloseSource> closed{nullptr, false};
    rt::Branch<rt::Interval> tick{nullptr, false};
    rt::Branch<Deadline> deadline{nullptr, false};
    rt::Branch<DirectPath> path{nullptr, false};
    rt::Branch<FrameIntakeWait::Strikes> intake_strikes{nullptr, false};
    rt::Branch<FrameIntakeWait::Records> intake_records{nullptr, false};
    rt::Branch<FrameIntakeWait::Events> intake_events{nullptr, false};
    rt::Branch<LinkDatagramSource> datagrams{nullptr, false};

  private:
    std::optional<ControlRecordWait> control_;
    ControlRecordWait::Stream control_stream_;
    ControlRecordWait::Deadline control_deadline_;
    std::optional<ConnectionCloseSource> closed_;
    Deadline deadline_;
    DirectPath path_;
    std::optional<FrameIntakeWait> intake_;
    FrameIntakeWait::Strikes intake_strikes_;
    FrameIntakeWait::Records intake_records_;
    FrameIntakeWait::Events intake_events_;
    std::optional<LinkDatagramSource> datagrams_;
};

// The select's result, alternative by alternative, as the wake it stands for.
template <class Message, class Picked>
WatchWake<Message> wake_of(Picked&& picked) {
    switch (picked.index()) {
        case 0: return wake::WatchMessage<Message>{std::move(std::get<0>(picked))};
        case 1: return wake::ControlRead{std::move(std::get<1>(picked))};
        case 2: return wake::ControlRead{std::move(std::get<2>(picked))};
        case 3: return wake::ConnectionClosed{std::get<3>(picked)};
        case 4: return wake::Tick{std::get<4>(picked)};
        case 5: return std::get<5>(picked);
        case 6: return std::get<6>(picked);
        case 7: return wake::Intake{std::move(std::get<7>(picked))};
        case 8: return wake::Intake{std::move(std::get<8>(picked))};
        case 9: return wake::Intake{std::move(std::get<9>(picked))};
        default: return wake::LinkDatagram{std::move(std::get<10>(picked))};
    }
}

}  // namespace detail

// g++ 12 reports asio's coroutine frame delete as mismatched with its allocation in some coroutines (a false
// positive: asio pairs its own operator new and delete); this template is compiled in its callers' files,
// which do not all turn the warning off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// One coroutine holds every source of the wait and awaits its select to the end: the wait makes no frame of
// its own that the select could outlive. g++ 12 mishandles the lifetime of a temporary that needs
// destroying inside a full-expression holding a co_await (it can end a handle's reference twice), so every
// co_await here stands alone in a declaration and the sources are built from the parameters in place.
template <class Message>
p2p::Task<WatchWake<Message>> wait_watch_wake(WatchBranches<Message> branches, WatchEnabled enabled) {
    const auto executor = co_await asio::this_coro::executor;
    const detail::WatchWakeSources sources(branches.control, branches.link, branches.tick, branches.deadline,
                                           branches.direct_path, branches.rebuilder, enabled, executor);
    const rt::Branch<rt::Receiver<Message>> messages{branches.messages, branches.messages != nullptr};
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), messages, sources.control_stream,
                                      sources.control_deadline, sources.closed, sources.tick, sources.deadline,
                                      sources.path, sources.intake_strikes, sources.intake_records,
                                      sources.intake_events, sources.datagrams);
    co_return detail::wake_of<Message>(std::move(picked));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qm::transport
