// The end of a stream and the results of the media rebuilds that run beside the streamer task.
#include <algorithm>

#include "node/streamer/maybe_source.hpp"
#include "node/streamer/mod.hpp"
#include "rt/timer.hpp"

namespace qm::node::streamer {

namespace ss = session::streamer;

namespace {

// A rebuild's result byte: kMediaResultOk, else the page's error (an unknown byte is an internal fault).
NodeErrorKind error_of_result(std::uint8_t result) {
    if (result >= kNodeErrorKinds) return NodeErrorKind::Internal;
    return static_cast<NodeErrorKind>(result);
}

asio::awaitable<AudioJobOutput> stop_only_audio_job(AudioCaptureSlot slot, MediaForwarding audio,
                                                    std::shared_ptr<rt::BlockingPool> pool) {
    co_await stop_audio_forwarding(slot, audio, *pool);
    AudioJobOutput out;
    out.slot = std::move(slot);
    out.audio = std::move(audio);
    co_return out;
}

// An audio job the stop step gave up on still owns the slot and the media half it took, and its start may
// yet succeed: once it ends, what it started is stopped on the pool at once, so that no capture records for
// a stream that has ended. The holder's last reference is no stop to rely on: the engine keeps its first
// holder for its whole life.
asio::awaitable<void> stop_when_abandoned_job_ends(rt::JoinHandle<AudioJobOutput> job,
                                                   std::shared_ptr<rt::BlockingPool> pool) {
    auto outcome = co_await job.join();
    if (!outcome) co_return;  // it failed or was cancelled: what it held went with it
    AudioJobOutput out = std::move(*outcome);
    co_await stop_audio_forwarding(out.slot, out.audio, *pool);
}

}  // namespace

asio::awaitable<void> Streamer::handle_command(NodeCommand command) {
    if (command.kind() == NodeCommandKind::Stop && live()) {
        co_await end_stream(std::nullopt, kEndByUser);
        co_return;
    }
    if (const auto* go = command.get<cmd::GoLive>()) {
        co_await go_live(*go);
        co_return;
    }
    if (const auto* mode = command.get<cmd::SetAudioMode>()) {
        co_await set_audio_mode(mode->mode);
        co_return;
    }
    route_command(command);
}

asio::awaitable<void> Streamer::pipeline_event(media::PipelineEvent event) {
    namespace pe = media::pipeline_event;
    if (std::holds_alternative<pe::SourceGone>(event)) {
        co_await end_stream(NodeErrorKind::SourceClosed, kEndMediaFailure);
        co_return;
    }
    if (std::holds_alternative<pe::EncoderFailed>(event)) {
        co_await restart_requested();  // the pipeline is rebuilt (at most once a minute)
        co_return;
    }
    const auto* ended = std::get_if<pe::Ended>(&event);
    if (!ended) co_return;  // resizes and minimising the pipeline handles on its own
    switch (ended->end.kind) {
        case media::PipelineEnd::Kind::Failed:
            co_await end_stream(node_error_kind_for(ended->end.error), kEndMediaFailure);
            break;
        case media::PipelineEnd::Kind::SourceGone:
            co_await end_stream(NodeErrorKind::SourceClosed, kEndMediaFailure);
            break;
        case media::PipelineEnd::Kind::Stopped:
            break;  // nothing to report
    }
}

void Streamer::install_video_restart(VideoRestartOutput&& output) {
    video_slot_ = std::move(output.slot);
    install_video_half(media_, std::move(output.video));
}

void Streamer::install_audio_job(AudioJobOutput&& output) {
    audio_slot_ = std::move(output.slot);
    install_audio_half(media_, std::move(output.audio));
    if (media_.audio_control)
        media_.audio_control->gain_percent.store(std::min<std::uint8_t>(game_volume_, 100));
}

void Streamer::renew_given_up_slots() {
    if (!video_slot_ && !video_restart_) video_slot_ = video_renewal_.fresh();
    if (!audio_slot_ && !audio_job_) audio_slot_ = audio_renewal_.fresh();
}

asio::awaitable<void> Streamer::video_restart_done(rt::TaskOutcome<VideoRestartOutput> outcome) {
    video_restart_.reset();
    if (!outcome) {
        renew_given_up_slots();  // the slot went with the task
        co_await end_stream(NodeErrorKind::MediaFailed, kEndMediaFailure);
        co_return;
    }
    const std::uint8_t result = outcome->result;
    install_video_restart(std::move(*outcome));
    renew_given_up_slots();  // a restart past its limit gives no slot back
    if (result != kMediaResultOk) {
        co_await end_stream(error_of_result(result), kEndMediaFailure);
        co_return;
    }
    if (!media_.encoder) co_return;
    // The new encoder starts where the rate policy stands, from a key frame.
    if (live() && target_bps_) media_.encoder->request_bitrate(clamp_encoder_bitrate(*target_bps_));
    media_.encoder->request_key_frame();
}

void Streamer::audio_job_deadline_passed() {
    if (!audio_job_ || !audio_job_->deadline) return;
    audio_job_->deadline.reset();  // the job stays; its result is still installed when it comes
    emit_error(NodeErrorKind::AudioDevice);
}

void Streamer::audio_job_done(rt::TaskOutcome<AudioJobOutput> outcome) {
    const AudioMode started_for = audio_job_ ? audio_job_->mode : audio_mode_;
    const bool stop_only = audio_job_ && !audio_job_->deadline && audio_job_->mode == AudioMode::None;
    audio_job_.reset();
    if (!outcome) {
        // Its audio half went with it; a fresh slot lets sound start again.
        emit_error(NodeErrorKind::Internal);
        renew_given_up_slots();
        return;
    }
    const std::uint8_t result = outcome->result;
    install_audio_job(std::move(*outcome));
    // The new capture's first packet goes without a redundant copy of the old capture's last.
    if (live_) live_->previous_audio.reset();
    if (result != kMediaResultOk) emit_error(error_of_result(result));
    // No capture outlives the stream.
    if (!live() || !live_->audio_running) {
        if (media_.audio_control) spawn_stop_only_audio_job();
        return;
    }
    // A mode changed while the job ran is caught up now.
    if (!stop_only && started_for != audio_mode_) start_audio_restart();
}

void Streamer::spawn_stop_only_audio_job() {
    if (audio_job_ || !blocking_) return;
    AudioJob job;
    job.started = clock_->now();
    job.task = rt::spawn(executor_, stop_only_audio_job(std::exchange(audio_slot_, std::nullopt),
                                                        take_audio_half(media_), blocking_));
    audio_job_ = std::move(job);
}

asio::awaitable<void> Streamer::start_deadline_passed() {
    if (!live_ || !live_->start_deadline) co_return;
    co_await end_stream(NodeErrorKind::MediaFailed, kEndMediaFailure);
}

void Streamer::refresh_watch_changed(std::expected<void, rt::RtError> change) {
    if (!change) {
        refresh_watch_.reset();  // the endpoint is gone
        return;
    }
    const transport::EndpointTicket ticket = refresh_watch_->borrow();
    if (!ticket.relay_url) return;
    // One refresh per stream: the receiver goes with the first address that carries a relay; the session's
    // RefreshInvite then publishes the new invite.
    refresh_watch_.reset();
    if (!live() || !session_->live || session_->live->address.relay_url) return;
    apply_session_event(ss::AddressChanged{invite_ticket_parts(ticket, display_name())});
}

asio::awaitable<void> Streamer::end_stream(std::optional<NodeErrorKind> error, std::uint8_t reason) {
    if (!live_) co_return;
    const bool started = !live_->start_deadline;
    set_stream_state("stopping");
    // The session tells its viewers and sends them away through its actions.
    if (started) apply_session_event(ss::StreamStopped{reason});
    std::vector<std::uint64_t> serials;
    for (const auto& [serial, entry] : viewers_) serials.push_back(serial);
    for (const std::uint64_t serial : serials) stop_sending(serial);
    if (video_restart_) {
        auto restart = std::move(*video_restart_);
        video_restart_.reset();
        auto outcome = co_await restart.join();
        if (outcome) install_video_restart(std::move(*outcome));
    }
    if (audio_job_) {
        AudioJob job = std::move(*audio_job_);
        audio_job_.reset();
        const auto ran = clock_->now() - job.started;
        const rt::Duration left = std::chrono::duration_cast<rt::Duration>(kAudioJobLimit) - ran;
        rt::Timer limit(executor_, clock_);
        limit.arm_after(std::max<rt::Duration>(left, kAudioJobStopWaitFloor));
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(job.task), rt::branch(limit));
        if (picked.index() == 0) {
            if (std::get<0>(picked)) install_audio_job(std::move(*std::get<0>(picked)));
        } else if (blocking_) {
            // Abandoned: the next stream's sound starts on a fresh slot, and what the job still starts is
            // stopped when it ends.
            rt::spawn_detached(executor_, stop_when_abandoned_job_ends(std::move(job.task), blocking_));
        }
    }
    renew_given_up_slots();
    if (blocking_) {
        co_await stop_video_forwarding(video_slot_, media_, *blocking_);
        co_await stop_audio_forwarding(audio_slot_, media_, *blocking_);
    } else {
        (void)take_video_half(media_);
        (void)take_audio_half(media_);
    }
    live_.reset();
    status_.codec.reset();  // the next stream's "starting" names no codec until its first frame
    frame_signer_.reset();
    subscribers_.clear();
    if (current_invite_) current_invite_->send(CurrentInvite{});
    refresh_watch_.reset();
    target_bps_.reset();
    if (error) emit_error(*error);
    status_.rows.clear();
    throttle_.emit_now(ThrottleSlot::Viewers, ViewersEvent{}, clock_->now());
    set_stream_state("offline");
}

}  // namespace qm::node::streamer
