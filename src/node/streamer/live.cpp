// Going live: the checks, the tier and settings, the wait for an address, the media starts and the live
// record; the first frame then completes it.
#include <algorithm>

#include "node/streamer/mod.hpp"
#include "rt/timer.hpp"

namespace qm::node::streamer {

namespace ss = session::streamer;

namespace {

constexpr std::uint32_t kMaxViewerCap = 16;
constexpr std::uint32_t kMaxPendingLimit = 4;
constexpr std::uint64_t kMaxInviteTtlS = 604'800;
constexpr std::uint32_t kMaxLossPpm = 1'000'000;
constexpr std::size_t kMaxRelayUrls = 8;

proto::VideoCodec wire_codec(media::VideoCodec codec) noexcept {
    switch (codec) {
        case media::VideoCodec::Hevc:
            return proto::VideoCodec::Hevc;
        case media::VideoCodec::Av1:
            return proto::VideoCodec::Av1;
        case media::VideoCodec::H264:
            break;
    }
    return proto::VideoCodec::H264;
}

}  // namespace

bool go_live_settings_valid(const ss::StreamSettings& s) noexcept {
    if (s.viewer_cap < 1 || s.viewer_cap > kMaxViewerCap) return false;
    if (s.max_pending < 1 || s.max_pending > kMaxPendingLimit) return false;
    if (s.invite_ttl_s < 1 || s.invite_ttl_s > kMaxInviteTtlS) return false;
    if (!session::rate::validate_rate_policy_config(s.rate_policy)) return false;
    const auto& q = s.quality_thresholds;
    if (q.loss_poor_ppm < q.loss_fair_ppm || q.loss_poor_ppm > kMaxLossPpm) return false;
    if (q.rtt_poor_us < q.rtt_fair_us) return false;
    // A relay-only limit of 0 would call every relayed viewer's path too long at once.
    if (s.path_timer_limits.relay_only_limit_us == 0) return false;
    return s.relay_urls.size() <= kMaxRelayUrls;
}

std::uint8_t stream_level(media::VideoCodec codec, std::uint8_t preset, std::uint16_t fps,
                          std::uint8_t frame_level) noexcept {
    const PresetSize size = preset_frame_size(preset);
    std::uint64_t width = size.width;
    std::uint64_t height = size.height;
    if (codec == media::VideoCodec::H264) {
        width = width / 16;
        height = (height + 8) / 16;
    }
    const std::uint64_t picture = width * height;
    const std::uint64_t rate = picture * fps;
    for (const media::LevelLimits& row : media::level_table(codec)) {
        if (row.max_frame_size >= picture && row.max_rate >= rate && row.max_width >= width &&
            row.max_height >= height)
            return std::max(row.code, frame_level);
    }
    return frame_level;
}

bool Streamer::draw_random(std::span<std::uint8_t> out) {
    return options_.random(out);
}

std::string Streamer::display_name() const {
    return display_name_ ? display_name_->borrow() : std::string{};
}

asio::awaitable<void> Streamer::go_live(const cmd::GoLive& command) {
    // 1. One stream at a time.
    if (live_) {
        emit_error(NodeErrorKind::AlreadyLive);
        co_return;
    }
    // 2-4. Tier, settings and their checks.
    const auto preset = static_cast<std::uint8_t>(command.preset);
    const GoLiveRates rates = go_live_rates(session_->settings.rate_policy, preset, link_memory_, now_us());
    ss::StreamSettings settings = session_->settings;
    settings.require_approval = command.require_approval;
    settings.rate_policy = rates.config;
    if (!go_live_settings_valid(settings)) {
        emit_error(NodeErrorKind::InvalidSettings);
        co_return;
    }
    // 5-6. The stream's id; a failed draw is refused like a bad setting, with nothing changed.
    proto::StreamId8 stream_id;
    if (!draw_random(stream_id.bytes)) {
        emit_error(NodeErrorKind::InvalidSettings);
        co_return;
    }
    if (!blocking_) {
        emit_error(NodeErrorKind::Internal);
        co_return;
    }
    // 7. The page sees the start at once.
    set_stream_state("starting");
    // 8. At most 2 s for a way to reach this peer (none when the endpoint says not to wait), then the
    // snapshot the first invite is made of.
    ss::EndpointAddress address;
    if (endpoint_ && endpoint_->shared) {
        auto watch = endpoint_->shared->ticket.subscribe();
        const bool relays = !endpoint_->shared->config().relay_urls.empty();
        rt::Timer limit(executor_, clock_);
        limit.arm_after(kAddressWaitLimit);
        while (!endpoint_->shared->config().skip_address_wait) {
            if (ticket_reachable(watch.borrow_and_mark_seen(), relays)) break;
            auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(watch), rt::branch(limit));
            if (picked.index() == 1 || !std::get<0>(picked)) break;
        }
        address = invite_ticket_parts(watch.borrow(), display_name());
    }
    // 9. The video pipeline; its failure undoes the start. A slot an earlier start or rebuild gave up is
    // made anew first.
    renew_given_up_slots();
    VideoPipelineRequest request{command.source_id, origin_, kLiveFrameRate, rates.tier,
                                 media::VideoCodec::H264};
    if (auto failed =
            co_await video_forward_thread(request, video_slot_, media_, *blocking_, options_.media)) {
        emit_error(*failed);
        set_stream_state("offline");
        co_return;
    }
    // 10. Sound is optional: every failure is reported and the stream goes on without it.
    bool audio = false;
    const SourceProcess process = co_await find_source_process(command.source_id, audio_mode_);
    if (process.kind == SourceProcess::Kind::Failed) {
        emit_error(process.failure);
    } else if (process.kind != SourceProcess::Kind::NoCapture) {
        if (audio_job_) {
            emit_error(NodeErrorKind::AudioDevice);
        } else {
            AudioCaptureRequest capture;
            capture.mode = process.kind == SourceProcess::Kind::GameProcess
                               ? media::AudioCaptureMode::ProcessTree
                               : media::AudioCaptureMode::SystemMix;
            capture.process_id = process.process_id;
            capture.epoch = origin_;
            if (auto failed = co_await audio_forward_thread(capture, game_volume_, audio_slot_, media_,
                                                            *blocking_, options_.media)) {
                emit_error(*failed);
            } else {
                audio = true;
            }
        }
    }
    // 11. The live record: the stream counts as starting until its first frame, at most 5 s from now.
    LiveRecord record;
    record.pipeline = request;
    record.start_deadline = clock_->now() + kStartLimit;
    record.audio_running = audio;
    record.preset = preset;
    record.auto_quality = command.auto_quality;
    record.stream_id = stream_id;
    record.settings = std::move(settings);
    record.address = std::move(address);
    create_live(std::move(record));
}

void Streamer::video_frame(media::EncodedVideoFrame frame) {
    if (!live_) return;
    if (live_->start_deadline) {
        // The first frame completes going live; without an invite code the stream waits for the next one.
        ss::StreamStarted started;
        if (!draw_random(started.first_invite.span())) return;
        live_->start_deadline.reset();
        live_->went_live = clock_->now();
        started.settings = live_->settings;
        started.issued_unix_s = unix_seconds();
        started.address = live_->address;
        started.stream_epoch = live_->stream_id;
        ss::VideoParams video;
        video.width = frame.width;
        video.height = frame.height;
        video.fps = static_cast<std::uint8_t>(std::min<std::uint16_t>(live_->pipeline.fps, 255));
        video.param_a = frame.profile;
        video.param_b = stream_level(frame.codec, live_->preset, live_->pipeline.fps, frame.level);
        video.audio = live_->audio_running;
        video.codec = wire_codec(frame.codec);
        started.video = video;
        status_.codec = std::string(video.codec == proto::VideoCodec::H264   ? "h264"
                                    : video.codec == proto::VideoCodec::Hevc ? "hevc"
                                                                             : "av1");
        frame_signer_.emplace(identity_, video.codec, live_->stream_id);
        live_->auto_tier.arm(live_->pipeline.tier, static_cast<std::uint8_t>(video.codec), live_->preset,
                             now_us());
        apply_session_event(std::move(started));
    }
    fan_out_frame(std::move(frame));
}

void Streamer::tier_status_step(std::uint64_t now) {
    if (!live_) return;
    const std::optional<std::uint32_t> target = session_target();
    // The link's rate is remembered from 30 s after going live, for the next stream's start.
    if (live_->went_live) {
        link_memory_.status_step(now, rt::micros_since(origin_, *live_->went_live), target, live_->preset,
                                 live_->auto_tier.codec);
    }
    // The tier follows the target while the stream runs undisturbed: not while a rebuild runs, before the
    // first frame, or without a pipeline to tell.
    if (!target || video_restart_ || live_->start_deadline || !media_.encoder ||
        live_->auto_tier.ceiling == kNoTier)
        return;
    if (const auto tier = live_->auto_tier.status_step(*target, now)) {
        live_->pipeline.tier = *tier;
        live_->pipeline.fps = kLiveFrameRate;
        media_.encoder->request_tier(*tier);
    }
}

}  // namespace qm::node::streamer
