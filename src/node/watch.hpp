#pragma once
// Commands to a watch task, the request that ends one, and the frame deadlines that the watch task and the
// streamer's per-viewer sender share.
//
// Guarantees: `try_send_watch_command` never waits and hands the command back when the queue is full or
// closed; `stop_watch_task` never leaves a task running past its record: it queues the end request, or
// cancels the task when the request cannot be queued. `frame_deadlines` is total (no overflow).

#include <chrono>
#include <cstdint>
#include <variant>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace qm::node {

struct WatchCommand {
    std::uint32_t tag{0};
    std::uint32_t value{0};
    std::uint64_t wide{0};
    friend bool operator==(const WatchCommand&, const WatchCommand&) = default;
};

inline constexpr std::uint32_t kWatchEndTag = 3;
inline constexpr std::size_t kWatchQueueCapacity = 16;

enum class WatchSendOutcome : std::uint8_t { Queued, Full, Closed };

struct WatchSendResult {
    WatchSendOutcome outcome;
    WatchCommand returned{};  // the command, when not queued
};

WatchSendResult try_send_watch_command(rt::Sender<WatchCommand>& queue, WatchCommand command);

// Queues the end request (tag 3, other fields 0); cancels `task` when that is not possible.
void stop_watch_task(rt::Sender<WatchCommand>& queue, rt::JoinHandle<void>& task);

struct FrameDeadlines {
    rt::Duration first;
    rt::Duration second;
    friend bool operator==(const FrameDeadlines&, const FrameDeadlines&) = default;
};

// From a round-trip time d: z = min(300 ms, max(0, 2.25 d - 110 ms)) with 2.25 d taken as (d / 4) * 9 in
// whole nanoseconds; first = z + 150 ms, second = z + 300 ms. A negative d counts as 0.
FrameDeadlines frame_deadlines(rt::Duration d);

}  // namespace qm::node
