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

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "p2p/quic.hpp"
#include "rt/channel.hpp"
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

// Branch 0 without its item type, so that the wait itself is compiled once: `take` moves the channel's
// next item (or its closing) into the typed branch and answers whether there was one.
class MessageBranchBase {
  public:
    virtual bool take() = 0;
    virtual rt::WatchPoint watch() = 0;
    std::optional<bool> select_poll() { return take() ? std::optional<bool>(true) : std::nullopt; }
    rt::WatchPoint select_watch() { return watch(); }

  protected:
    ~MessageBranchBase() = default;
};

template <class Message>
class MessageBranch final : public MessageBranchBase {
  public:
    explicit MessageBranch(rt::Receiver<Message>& receiver) : receiver_(&receiver) {}
    bool take() override {
        auto taken = receiver_->select_poll();
        if (!taken) return false;
        item_ = std::move(*taken);
        return true;
    }
    rt::WatchPoint watch() override { return receiver_->select_watch(); }
    std::optional<Message> item() { return std::move(item_); }

  private:
    rt::Receiver<Message>* receiver_;
    std::optional<Message> item_;
};

struct MessageTaken {};
using UntypedWake = std::variant<MessageTaken, wake::ControlRead, wake::ConnectionClosed, wake::Tick,
                                 wake::DeadlineReached, wake::DirectPathChanged, wake::Intake, wake::LinkDatagram>;

struct UntypedBranches {
    MessageBranchBase* messages{nullptr};
    ControlRecvHalf* control{nullptr};
    LinkHandle link;
    rt::Interval* tick{nullptr};
    rt::Timer* deadline{nullptr};
    rt::WatchReceiver<bool>* direct_path{nullptr};
    FecFrameRebuilder* rebuilder{nullptr};
};

p2p::Task<UntypedWake> wait_watch_wake_untyped(UntypedBranches branches, WatchEnabled enabled);

}  // namespace detail

// g++ 12 reports asio's coroutine frame delete as mismatched with its allocation in some coroutines (a false
// positive: asio pairs its own operator new and delete); this template is compiled in its callers' files,
// which do not all turn the warning off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class Message>
p2p::Task<WatchWake<Message>> wait_watch_wake(WatchBranches<Message> branches, WatchEnabled enabled) {
    std::optional<detail::MessageBranch<Message>> messages;
    if (branches.messages) messages.emplace(*branches.messages);
    detail::UntypedBranches untyped{messages ? &*messages : nullptr, branches.control, std::move(branches.link),
                                    branches.tick, branches.deadline, branches.direct_path, branches.rebuilder};
    auto woken = co_await detail::wait_watch_wake_untyped(std::move(untyped), enabled);
    co_return std::visit(
        [&](auto& picked) -> WatchWake<Message> {
            if constexpr (std::is_same_v<std::decay_t<decltype(picked)>, detail::MessageTaken>) {
                return wake::WatchMessage<Message>{messages->item()};
            } else {
                return std::move(picked);
            }
        },
        woken);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace qm::transport
