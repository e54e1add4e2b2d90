// The streamer task's wait: every enabled source at once, from a random first branch.
#include "node/streamer/maybe_source.hpp"
#include "node/streamer/mod.hpp"
#include "rt/timer.hpp"

namespace qm::node::streamer {

// Fifteen branches: the audio job's (8) waits for the job or its deadline, two sources that share it.
asio::awaitable<void> Streamer::run(rt::Receiver<NodeCommand>& commands) {
    // The intervals and timers live outside the loop so that their schedule carries over from one
    // pass to the next, whichever branch wins.
    rt::Interval session_ticks(executor_, clock_, kSessionTick, rt::MissedTicks::Skip);
    rt::Interval status_ticks(executor_, clock_, kStatusTick, rt::MissedTicks::Skip);
    rt::Timer throttle_due(executor_, clock_);
    rt::Timer start_due(executor_, clock_);
    rt::Timer audio_due(executor_, clock_);
    // A deadline that did not change since the last pass keeps its alarm (a past one is due at once): a held
    // event keeps the throttle's deadline for up to 250 ms of passes, each of which would otherwise cancel
    // and schedule an alarm.
    const auto arm = [](rt::Timer& timer, std::optional<rt::Instant> at) {
        if (!at) {
            if (timer.armed()) timer.disarm();
        } else if (timer.deadline() != at) {
            timer.arm_at(*at);
        }
    };
    for (;;) {
        // The deadlines are read afresh on each pass because the handlers below can set, move or
        // clear them.
        arm(throttle_due, throttle_.next_due());
        arm(start_due, live_ ? live_->start_deadline : std::nullopt);
        arm(audio_due, audio_job_ ? audio_job_->deadline : std::nullopt);
        // The wrappers are rebuilt on each pass since they hold pointers into optionals that a
        // handler may reset or fill again; a pointer kept from an earlier pass could dangle. Null
        // stands for a source that is absent now.
        auto accepted = maybe(accepting_ && accepted_ ? &*accepted_ : nullptr);
        auto frames = maybe(media_.video_frames ? &*media_.video_frames : nullptr);
        auto pipeline = maybe(media_.video_events ? &*media_.video_events : nullptr);
        auto packets = maybe(media_.audio_packets ? &*media_.audio_packets : nullptr);
        auto capture = maybe(media_.audio_events ? &*media_.audio_events : nullptr);
        auto restart = maybe(video_restart_ ? &*video_restart_ : nullptr);
        auto audio_job = maybe(audio_job_ ? &audio_job_->task : nullptr);
        auto refresh = maybe(refresh_watch_ ? &*refresh_watch_ : nullptr);
        // Session ticks go on while viewers remain, even with no live stream; status ticks need
        // the live stream.
        const bool ticking = live() || !viewers_.empty();
        // A branch's position here is its index in the switch below, and a disabled branch keeps
        // its place, so a new branch must be added in both. The random order keeps a source that
        // is ready all the time, such as video frames, from starving those listed after it.
        auto picked =
            co_await rt::select(rt::SelectOrder::random(rng_), rt::branch(commands), rt::branch(messages_rx_),
                                maybe_branch(accepted), maybe_branch(frames), maybe_branch(pipeline),
                                maybe_branch(packets), maybe_branch(capture), maybe_branch(restart),
                                maybe_branch(audio_job), rt::branch(audio_due, audio_due.armed()),
                                rt::branch(tasks_, !tasks_.empty()), rt::branch(session_ticks, ticking),
                                rt::branch(status_ticks, live()), rt::branch(start_due, start_due.armed()),
                                maybe_branch(refresh), rt::branch(throttle_due, throttle_due.armed()));
        switch (picked.index()) {
            case 0: {
                auto command = std::move(std::get<0>(picked));
                // An empty result means the command queue has closed. This is the loop's one way
                // out, after which streamer_task goes on to finish().
                if (!command) co_return;
                // No other source is served until the command is done. A go-live can spend up to 2
                // s waiting for an address, and messages and ticks wait with it.
                co_await handle_command(*command);
                break;
            }
            case 1: {
                auto message = std::move(std::get<1>(picked));
                if (message) route_peer_message(std::move(*message));
                break;
            }
            case 2: {
                auto peer = std::move(std::get<2>(picked));
                if (!peer) {
                    accept_queue_closed();
                } else {
                    new_viewer(std::move(*peer));
                }
                break;
            }
            case 3: {
                auto frame = std::move(std::get<3>(picked));
                if (!frame) {
                    // A closed channel would be ready again on each pass and spin the loop; with
                    // the receiver gone, the branch is disabled from the next pass.
                    media_.video_frames.reset();
                } else {
                    video_frame(std::move(*frame));
                }
                break;
            }
            case 4: {
                auto event = std::move(std::get<4>(picked));
                if (!event) {
                    media_.video_events.reset();
                } else {
                    co_await pipeline_event(*event);
                }
                break;
            }
            case 5: {
                auto packet = std::move(std::get<5>(picked));
                if (!packet) {
                    media_.audio_packets.reset();
                } else {
                    audio_packet(std::move(*packet));
                }
                break;
            }
            case 6: {
                auto event = std::move(std::get<6>(picked));
                if (!event) {
                    // A failed capture is only reported, and the stream goes on without ending
                    // here. Other kinds of audio event are ignored.
                    media_.audio_events.reset();
                } else if (event->kind == media::AudioCaptureEvent::Kind::Failed) {
                    emit_error(NodeErrorKind::AudioDevice);
                }
                break;
            }
            case 7:
                co_await video_restart_done(std::move(std::get<7>(picked)));
                break;
            case 8:
                audio_job_done(std::move(std::get<8>(picked)));
                break;
            case 9:
                // The deadline has to be cleared by this call, since a past one left in place
                // would be due again on the next pass.
                audio_job_deadline_passed();
                break;
            case 10:
                task_finished(std::move(std::get<10>(picked)));
                break;
            case 11:
                session_tick();
                break;
            case 12:
                status_step();
                break;
            case 13:
                co_await start_deadline_passed();
                break;
            case 14:
                refresh_watch_changed(std::get<14>(picked));
                break;
            default:
                // Index 15, the throttle's deadline. The next pass asks the throttle again for
                // what is due and arms or disarms the timer to match.
                throttle_.flush(clock_->now());
                break;
        }
    }
}

asio::awaitable<void> streamer_task(StreamerStart start, StreamerOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // Taken out before start is moved into the Streamer. The receiver then lives in this
    // coroutine's frame, so the reference that run() holds stays valid while it is suspended, and
    // the queue outlasts finish() too.
    auto commands = std::move(start.commands);
    auto streamer = std::make_unique<Streamer>(std::move(start), std::move(options), executor);
    co_await streamer->run(commands);
    co_await streamer->finish();
}

asio::awaitable<void> Streamer::finish() {
    // Comes before the clearing below, so that the stream ends while its viewers and subscribers
    // are still in place.
    if (live()) co_await end_stream(std::nullopt, kEndEngineClosing);
    // The entries and the senders' inputs go first: their channels close and the peer and sender tasks end
    // by themselves.
    viewers_.clear();
    subscribers_.clear();
    task_viewer_.clear();
    accept_pump_.reset();
    rt::Timer limit(executor_, clock_);
    // Armed once, outside the loop, so the limit covers all the tasks together and does not start
    // again with each one that ends.
    limit.arm_after(kPeerTasksStopLimit);
    while (!tasks_.empty()) {
        // In fixed order the tasks come first, so one that has already finished is collected even
        // if the limit is due at the same moment.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(tasks_), rt::branch(limit));
        if (picked.index() == 1) break;
    }
    // Reached both when the tasks have all ended, with nothing left to abort, and when the limit
    // has passed, when the remaining ones are cut off.
    tasks_.abort_all();
}

SideTasks streamer_side_tasks(StreamerOptions options) {
    SideTasks sides;
    // The runtime spawns its streamer once: the options go to that one task.
    sides.streamer = [options = std::make_shared<StreamerOptions>(std::move(options))](StreamerStart start) {
        // Moves the options out of the shared object, so a second call would get moved-from
        // options. Holding them by shared_ptr keeps the lambda copyable whatever the options
        // contain, and allows the move without marking the lambda mutable.
        return streamer_task(std::move(start), std::move(*options));
    };
    return sides;
}

}  // namespace qm::node::streamer
