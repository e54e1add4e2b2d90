/*
 * Moves one pipeline into and out of a slot. A start creates the channels, the done latch and the
 * stop signal, gives the new thread its ends of them and blocks on the answer channel; the new
 * pipeline enters the slot after a good answer. A stop empties the slot before it signals and
 * waits, so the slot is free even when the thread does not end in time. Both use
 * join_pipeline_thread, which waits on the latch first.
 */
#include "media/pipeline/video_pipeline.hpp"

#include <cerrno>

namespace qm::media {

// No stop is requested here, so joining could block for as long as the thread cares to run;
// detaching keeps destruction short.
VideoPipeline::~VideoPipeline() {
    if (thread_.joinable()) thread_.detach();
}

PipelineJoin join_pipeline_thread(const rt::DoneWaiter& done, sys::NamedThread& thread, rt::Duration limit) {
    // The latch carries the time limit, because the join below takes none. Once the latch is set,
    // the join has little left to wait for.
    if (!done.wait_for(limit)) {
        if (thread.joinable()) thread.detach();
        return PipelineJoin::TimedOut;
    }
    if (!thread.joinable()) return PipelineJoin::Finished;
    auto joined = thread.join();  // the thread is about to exit
    // Just ThreadPanicked counts as a panic; another join error still gives Finished, since the
    // done signal has already come.
    return !joined && joined.error() == sys::SysError::ThreadPanicked ? PipelineJoin::Panicked : PipelineJoin::Finished;
}

std::expected<VideoPipelineOutputs, MediaError> start_video_pipeline(VideoPipelineSlot& slot,
                                                                     const VideoPipelineConfig& config,
                                                                     const VideoPipelineEnvironment& environment) {
    if (config.fps < 1 || config.fps > 120) return std::unexpected(MediaError::invalid_config("frame rate out of range"));
    if (config.source_kind == CaptureTargetKind::Synthetic) {
        return std::unexpected(MediaError::invalid_config("the synthetic source needs SyntheticVideo"));
    }
    if (slot.pipeline) {
        if (!slot.pipeline->finished()) return std::unexpected(MediaError::already_running());
        // The latch is already set here, so the stop does not wait out its limit; it joins the old
        // thread and empties the slot for the new pipeline.
        if (auto stopped = stop_video_pipeline(slot); !stopped) return std::unexpected(stopped.error());
    }
    auto stop = environment.make_stop();
    if (!stop) return std::unexpected(MediaError::hresult("CreateEventW", hresult::from_os_error(stop.error())));

    auto frames = rt::thread_channel<EncodedVideoFrame>(kFrameChannelCapacity);
    auto events = make_event_channel(kEventChannelCapacity);
    auto ready = rt::thread_channel<PacerReady>(1);
    auto stats = std::make_shared<PipelineStats>();
    auto done = rt::done_signal();

    PacerStart start{config.source_kind,
                     config.source_handle,
                     config.epoch,
                     config.fps,
                     config.tier,
                     config.codec,
                     events.sink,
                     std::move(ready.sender),
                     *stop,
                     stats,
                     environment.encoder ? environment.encoder(std::move(frames.sender)) : EncoderLauncher{}};
    auto thread = environment.spawn_thread(
        kPacerThreadName, pacer_thread_body(std::move(start), environment.pacer, std::move(done.notifier)),
        sys::ThreadOptions{2 * 1024 * 1024});
    if (!thread) return std::unexpected(MediaError::hresult("CreateThread", static_cast<std::uint32_t>(EAGAIN)));

    auto answer = ready.receiver.recv_for(environment.start_limit);
    std::optional<MediaError> failure;
    std::shared_ptr<EncoderControl> control;
    // The outer result tells whether an answer arrived, the inner one whether the pacer started;
    // `**answer` unwraps both.
    if (answer && *answer) {
        control = std::move(**answer);
    } else if (answer) {
        failure = answer->error();
    } else if (answer.error() == rt::RtError::Timeout) {
        failure = MediaError::thread_timeout(kPacerThreadName);
    } else {
        failure = MediaError::thread_panicked(kPacerThreadName);
    }
    // The request must come before the wait, or a healthy thread would keep running and use up the
    // limit. The join result is dropped because the caller needs the start's own error.
    if (failure) {
        (*stop)->request();
        (void)join_pipeline_thread(done.waiter, *thread, environment.stop_limit);
        return std::unexpected(*failure);
    }
    slot.pipeline.emplace(events.sink, std::move(done.waiter), std::move(*thread), *stop, environment.stop_limit);
    slot.stats = std::move(stats);
    return VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver), std::move(control)};
}

std::expected<void, MediaError> stop_video_pipeline(VideoPipelineSlot& slot) {
    if (!slot.pipeline) return std::unexpected(MediaError::not_running());
    // Taken out first, so a timeout below still leaves an empty slot; `slot.stats` is not touched.
    VideoPipeline pipeline = std::move(*slot.pipeline);
    slot.pipeline.reset();
    pipeline.stop_->request();
    const auto joined = join_pipeline_thread(pipeline.done_, pipeline.thread_, pipeline.stop_limit_);
    // Posted after the wait, so that a final event of the thread itself gets in first; a timeout
    // posts it too.
    pipeline.events_.post_final_event(PipelineEnd::stopped());
    if (joined == PipelineJoin::TimedOut) return std::unexpected(MediaError::thread_timeout(kPacerThreadName));
    return {};
}

}  // namespace qm::media
