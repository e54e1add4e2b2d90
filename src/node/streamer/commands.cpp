// The streamer commands that wait: the audio mode with its restarts, the lookup of the captured source's
// process, and the pipeline's request to be rebuilt.
#include <algorithm>

#include "node/streamer/mod.hpp"
#include "rt/timer.hpp"

namespace qm::node::streamer {

namespace {

// What a lookup needs, held by value so that an audio job abandoned at the stream's end owns it.
struct SourceLookup {
    std::shared_ptr<rt::BlockingPool> pool;
    MediaHostHandle host;
    SourceLister lister;
    media::SourceId source;
    AudioMode mode{AudioMode::None};
};

// The caller keeps `lookup` alive until the wait ends (a named local it awaits at once).
asio::awaitable<SourceProcess> find_source_process_in_listing(const SourceLookup& lookup) {
    using K = SourceProcess::Kind;
    if (lookup.mode == AudioMode::AllPcAudio) co_return SourceProcess{K::WholeSystem};
    if (lookup.mode != AudioMode::GameOnly) co_return SourceProcess{K::NoCapture};
    if (!lookup.pool) co_return SourceProcess{K::Failed, 0, NodeErrorKind::Internal};
    auto executor = co_await asio::this_coro::executor;
    auto job = lookup.pool->spawn_blocking(
        [host = lookup.host, lister = lookup.lister] { return list_sources_call(host, lister); });
    rt::Timer limit(executor, rt::clock_for(executor));
    limit.arm_after(kSourceListingLimit);
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(job), rt::branch(limit));
    if (picked.index() == 1) co_return SourceProcess{K::Failed, 0, NodeErrorKind::SourceNotFound};
    const auto& outcome = std::get<0>(picked);
    if (!outcome) co_return SourceProcess{K::Failed, 0, NodeErrorKind::Internal};
    if (!*outcome) {
        const bool unsupported = outcome->error().kind == media::MediaErrorKind::NotSupported;
        co_return SourceProcess{K::Failed, 0,
                                unsupported ? NodeErrorKind::Unsupported : NodeErrorKind::SourceNotFound};
    }
    co_return source_process_in(**outcome, lookup.source);
}

asio::awaitable<AudioJobOutput> audio_job_body(AudioCaptureSlot slot, MediaForwarding audio,
                                               std::shared_ptr<rt::BlockingPool> pool, MediaStarts starts,
                                               std::uint8_t game_volume, SourceLookup lookup,
                                               rt::Instant epoch) {
    co_await stop_audio_forwarding(slot, audio, *pool);
    AudioJobOutput out;
    const SourceProcess process = co_await find_source_process_in_listing(lookup);
    if (process.kind == SourceProcess::Kind::Failed) {
        out.result = static_cast<std::uint8_t>(process.failure);
    } else if (process.kind != SourceProcess::Kind::NoCapture) {
        AudioCaptureRequest request;
        request.mode = process.kind == SourceProcess::Kind::GameProcess ? media::AudioCaptureMode::ProcessTree
                                                                        : media::AudioCaptureMode::SystemMix;
        request.process_id = process.process_id;
        request.epoch = epoch;
        if (auto failed = co_await audio_forward_thread(request, game_volume, slot, audio, *pool, starts)) {
            out.result = static_cast<std::uint8_t>(*failed);
        }
    }
    out.slot = std::move(slot);
    out.audio = std::move(audio);
    co_return out;
}

asio::awaitable<VideoRestartOutput> video_restart_body(VideoPipelineRequest request, VideoPipelineSlot slot,
                                                       MediaForwarding video,
                                                       std::shared_ptr<rt::BlockingPool> pool,
                                                       MediaStarts starts) {
    co_await stop_video_forwarding(slot, video, *pool);
    VideoRestartOutput out;
    if (auto failed = co_await video_forward_thread(request, slot, video, *pool, starts)) {
        out.result = static_cast<std::uint8_t>(*failed);
    }
    out.slot = std::move(slot);
    out.video = std::move(video);
    co_return out;
}

// A rebuild given up past its limit still owns the slot and the video half it took, and its start may yet
// succeed: once it ends, what it started is stopped on the pool, so that no pipeline captures for a stream
// that has ended (the engine keeps its first holder for its whole life, so its last reference never goes).
asio::awaitable<void> stop_when_given_up_restart_ends(rt::JoinHandle<VideoRestartOutput> restart,
                                                      std::shared_ptr<rt::BlockingPool> pool) {
    auto outcome = co_await restart.join();
    if (!outcome) co_return;  // it failed or was cancelled: what it held went with it
    VideoRestartOutput out = std::move(*outcome);
    co_await stop_video_forwarding(out.slot, out.video, *pool);
}

// The restart under its 5 s limit: past it the stream ends with mediaFailed, and what the restart still
// starts is stopped when its task ends.
asio::awaitable<VideoRestartOutput> limited_video_restart(VideoPipelineRequest request,
                                                          VideoPipelineSlot slot, MediaForwarding video,
                                                          std::shared_ptr<rt::BlockingPool> pool,
                                                          MediaStarts starts) {
    auto executor = co_await asio::this_coro::executor;
    auto task =
        rt::spawn(executor, video_restart_body(request, std::move(slot), std::move(video), pool, starts));
    rt::Timer limit(executor, rt::clock_for(executor));
    limit.arm_after(kVideoRestartLimit);
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(task), rt::branch(limit));
    if (picked.index() == 0) {
        auto outcome = std::move(std::get<0>(picked));
        if (outcome) co_return std::move(*outcome);
        throw std::runtime_error("video restart failed");
    }
    rt::spawn_detached(executor, stop_when_given_up_restart_ends(std::move(task), pool));
    VideoRestartOutput late;
    late.result = static_cast<std::uint8_t>(NodeErrorKind::MediaFailed);
    co_return late;
}

}  // namespace

SourceProcess source_process_in(const std::vector<media::CaptureSource>& sources, media::SourceId source) {
    const auto found = std::find_if(sources.begin(), sources.end(), [&](const media::CaptureSource& entry) {
        if (entry.source.kind != source.kind) return false;
        return source.kind == media::SourceKind::Synthetic || entry.source.value == source.value;
    });
    if (found == sources.end()) return {SourceProcess::Kind::Failed, 0, NodeErrorKind::SourceNotFound};
    if (found->pid == 0) return {SourceProcess::Kind::Failed, 0, NodeErrorKind::Unsupported};
    return {SourceProcess::Kind::GameProcess, found->pid, NodeErrorKind::Internal};
}

asio::awaitable<SourceProcess> Streamer::find_source_process(media::SourceId source, AudioMode mode) {
    // A named record: g++ 12 destroys a temporary argument of an awaited coroutine twice.
    const SourceLookup lookup{blocking_, listing_host_, options_.lister, source, mode};
    const SourceProcess found = co_await find_source_process_in_listing(lookup);
    co_return found;
}

asio::awaitable<void> Streamer::set_audio_mode(AudioMode mode) {
    if (mode == AudioMode::GameOnly) {
        if (!audio_capability_ && blocking_) {
            // The sound server may take up to 2 s to answer: never on the engine thread.
            auto job = blocking_->spawn_blocking([ask = options_.audio_capability] { return ask(); });
            auto answer = co_await job.result();
            if (answer) audio_capability_ = *answer;
        }
        if (audio_capability_.value_or(-1) < kGameAudioCapability) {
            emit_error(NodeErrorKind::Unsupported);
            co_return;
        }
    }
    audio_mode_ = mode;
    if (live_ && live_->audio_running) start_audio_restart();
}

void Streamer::start_audio_restart() {
    if (audio_job_ || !live_ || !blocking_) return;
    spawn_audio_job(audio_mode_);
}

void Streamer::spawn_audio_job(AudioMode mode) {
    AudioJob job;
    job.started = clock_->now();
    job.deadline = job.started + kAudioJobLimit;
    job.mode = mode;
    SourceLookup lookup{blocking_, listing_host_, options_.lister, live_->pipeline.source, mode};
    job.task = rt::spawn(executor_,
                         audio_job_body(std::exchange(audio_slot_, std::nullopt), take_audio_half(media_),
                                        blocking_, options_.media, game_volume_, std::move(lookup), origin_));
    audio_job_ = std::move(job);
}

asio::awaitable<void> Streamer::restart_requested() {
    if (!live_) co_return;
    const rt::Instant now = clock_->now();
    if (live_->last_restart && now - *live_->last_restart < kRestartSpacing) {
        co_await end_stream(NodeErrorKind::MediaFailed, kEndMediaFailure);
        co_return;
    }
    live_->last_restart = now;
    if (video_restart_ || !video_slot_ || !blocking_) co_return;
    video_restart_ =
        rt::spawn(executor_, limited_video_restart(live_->pipeline, std::exchange(video_slot_, std::nullopt),
                                                   take_video_half(media_), blocking_, options_.media));
}

}  // namespace qm::node::streamer
