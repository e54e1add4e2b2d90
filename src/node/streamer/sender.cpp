/*
 * Feeds one viewer's link from a channel, one video frame at a time, with datagrams passing around
 * the frame in flight. The task takes an item, asks the gate whether the frame can still be
 * decoded, computes its deadline and spawns the send, then keeps reading the channel while the
 * send runs. One FrameGate is shared by admission, the deadline and the failure path, so frames
 * have to reach it in the order they are to be sent.
 */
#include "node/streamer/sender.hpp"

#include <algorithm>

#include "node/watch.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "transport/fec/shard_sender.hpp"
#include "transport/link/link.hpp"

namespace qm::node::streamer {

namespace {

// A negative duration becomes zero here; cast straight to unsigned it would wrap to a huge time.
std::uint64_t micros(rt::Duration d) noexcept {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// Link and frame are taken by value so that the coroutine owns them until the send ends, whatever
// the spawning loop does meanwhile.
p2p::Task<bool> send_one(std::shared_ptr<transport::MediaLink> link, FrameItem frame, rt::Instant deadline) {
    const auto outcome = co_await transport::send_video_frame(std::move(link), std::move(frame.frame),
                                                              std::move(frame.fec), deadline);
    co_return send_succeeded(outcome);
}

void send_now(transport::MediaLink& link, const DatagramItem& item) {
    (void)transport::send_datagram(link, item.bytes);  // a lost audio datagram is not worth a report
}

}  // namespace

// The number is remembered even for a refused frame. After 7, frame 9 is a gap and is refused; 10
// then follows 9 without a gap, but waiting_for_key still holds it back until a key frame.
bool FrameGate::admit(std::uint32_t seq, bool key_frame, std::uint64_t capture_us) noexcept {
    const std::optional<std::uint32_t> previous = last_seq;
    last_seq = seq;
    if (key_frame) {
        waiting_for_key = false;
        last_key_capture_us = capture_us;
        return true;
    }
    // The cast keeps the step right at the wrap: 0 follows 0xFFFFFFFF without a gap.
    if (previous && seq != static_cast<std::uint32_t>(*previous + 1)) {
        waiting_for_key = true;
        return false;
    }
    return !waiting_for_key;
}

// With budgets of 100 and 400 ms, a frame captured 250 ms after the key frame gets max(100, 400 -
// 250) = 150 ms; if 30 ms have passed since its capture, 120 ms are left.
rt::Duration frame_time_left(const FrameGate& gate, std::uint64_t rtt_us, bool key_frame,
                             std::uint64_t capture_us, std::uint64_t now_us) noexcept {
    const auto deadlines =
        frame_deadlines(std::chrono::microseconds(std::min<std::uint64_t>(rtt_us, 1ull << 40)));
    const std::uint64_t first = micros(deadlines.first);
    const std::uint64_t second = micros(deadlines.second);
    std::uint64_t budget = first;
    if (key_frame) {
        // With no key frame yet, or a capture time before the key frame's, the shorter budget
        // stands; the check also keeps the subtraction from wrapping.
        budget = second;
    } else if (gate.last_key_capture_us && capture_us >= *gate.last_key_capture_us) {
        const std::uint64_t since_key = capture_us - *gate.last_key_capture_us;
        budget = std::max(first, since_key >= second ? 0 : second - since_key);
    }
    const std::uint64_t age = now_us > capture_us ? now_us - capture_us : 0;
    return std::chrono::microseconds(budget > age ? budget - age : 0);
}

// A false result makes the sender wait for a key frame, so dropped parity alone counts as sent and
// the stream goes on.
bool send_succeeded(const transport::VideoSendOutcome& outcome) noexcept {
    using transport::FrameSendOutcome;
    if (outcome.as_shards)
        return outcome.shards == transport::ShardSendOutcome::Sent ||
               outcome.shards == transport::ShardSendOutcome::ParityDropped;
    return outcome.stream == FrameSendOutcome::Sent || outcome.stream == FrameSendOutcome::Stopped ||
           outcome.stream == FrameSendOutcome::Closed;
}

asio::awaitable<void> viewer_sender_task(SenderArgs args) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = rt::clock_for(executor);
    auto& link = args.link;
    auto& stats = *args.stats;
    FrameGate gate;
    // A frame that arrived during the previous send and has already passed the gate; it must not
    // be admitted a second time, as its own number would look like a gap.
    std::optional<FrameItem> pending;
    for (;;) {
        FrameItem frame;
        if (pending) {
            frame = std::move(*pending);
            pending.reset();
        } else {
            auto item = co_await args.input.recv();
            if (!item) co_return;
            if (auto* datagram = std::get_if<DatagramItem>(&*item)) {
                send_now(*link, *datagram);
                continue;
            }
            auto& taken = std::get<FrameItem>(*item);
            if (!gate.admit(taken.seq, taken.key_frame, taken.capture_us)) continue;
            frame = std::move(taken);
        }
        const rt::Instant now = clock->now();
        const std::uint64_t now_us = micros(now - args.origin);
        const rt::Instant deadline =
            now + frame_time_left(gate, stats.rtt_us.load(), frame.key_frame, frame.capture_us, now_us);
        // The deadline above reads the frame's fields before they are moved away here. The handle
        // belongs to this iteration, so a return from the inner loop gives up the send.
        rt::AbortOnDrop<bool> send(rt::spawn(executor, send_one(link, std::move(frame), deadline)));
        std::optional<FrameItem> held;
        bool failure_counted = false;
        for (;;) {
            // The send goes first: each wait advances it before the channel is looked at.
            auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(send.handle()),
                                              rt::branch(args.input));
            if (picked.index() == 0) {
                const auto& outcome = std::get<0>(picked);
                if (outcome && *outcome) {
                    stats.sent.fetch_add(1);
                } else {
                    // Later frames build on the one that failed. This is set before the held frame
                    // meets the gate, so a held frame passes only if it is a key frame.
                    gate.waiting_for_key = true;
                    if (!failure_counted) stats.failed.fetch_add(1);
                }
                break;
            }
            auto item = std::move(std::get<1>(picked));
            if (!item) co_return;  // the stream ended for this viewer: the frame in flight goes with the task
            if (auto* datagram = std::get_if<DatagramItem>(&*item)) {
                send_now(*link, *datagram);
                continue;
            }
            auto& arrived = std::get<FrameItem>(*item);
            if (!held) {
                held = std::move(arrived);
                continue;
            }
            // One of the two frames is lost either way, so both cases count as a failure, once per
            // frame in flight.
            if (arrived.key_frame) held = std::move(arrived);
            if (!failure_counted) {
                stats.failed.fetch_add(1);
                failure_counted = true;
            }
        }
        // The gate is asked only now because the send's result decides the answer. With 5 in
        // flight, 6 held and 7 dropped, 6 still goes out; 8 then shows the gap and is refused.
        if (held && gate.admit(held->seq, held->key_frame, held->capture_us)) pending = std::move(held);
    }
}

}  // namespace qm::node::streamer
