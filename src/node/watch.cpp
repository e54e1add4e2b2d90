/*
 * Sends commands to a watch task without waiting, falls back to cancelling the task when its end
 * request can't be queued, and turns a round-trip time into two frame deadlines.
 */
#include "node/watch.hpp"

#include <algorithm>
#include <limits>

namespace qm::node {

using namespace std::chrono_literals;

WatchSendResult try_send_watch_command(rt::Sender<WatchCommand>& queue, WatchCommand command) {
    auto sent = queue.try_send(command);
    if (sent) return {WatchSendOutcome::Queued, {}};
    const auto outcome = sent.error().error == rt::RtError::Full ? WatchSendOutcome::Full : WatchSendOutcome::Closed;
    return {outcome, sent.error().value};
}

void stop_watch_task(rt::Sender<WatchCommand>& queue, rt::JoinHandle<void>& task) {
    if (try_send_watch_command(queue, WatchCommand{kWatchEndTag, 0, 0}).outcome != WatchSendOutcome::Queued) {
        task.abort();
    }
}

FrameDeadlines frame_deadlines(rt::Duration d) {
    constexpr rt::Duration cap = 300ms;
    constexpr rt::Duration offset = 110ms;
    const std::int64_t ns = std::max<std::int64_t>(0, d.count());
    rt::Duration z = cap;
    // (d / 4) * 9 stays below the cap plus the offset for any d under 200 ms; beyond that the cap holds.
    if (ns / 4 <= (cap + offset).count() / 9 + 1) {
        const rt::Duration scaled{(ns / 4) * 9};
        z = std::clamp(scaled - offset, rt::Duration::zero(), cap);
    }
    return {z + 150ms, z + 300ms};
}

}  // namespace qm::node
