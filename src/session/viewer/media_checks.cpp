// The media-quality loop of the viewer session: which frames and audio packets are accepted, when a stall
// or a gap asks for a key frame, the feedback report every 50 ms, and the clock pings and pongs.
#include <algorithm>

#include "proto/reader.hpp"
#include "session/viewer/time_math.hpp"
#include "session/viewer/viewer_session.hpp"

namespace qm::session::viewer {

namespace {

constexpr std::uint64_t kKeyframeSpacingUs = 1'000'000;
// The largest size that report_is_valid lets through, since it wants sizes strictly below
// kFeedbackSizeLimit.
constexpr std::uint32_t kMaxEntrySize = proto::kFeedbackSizeLimit - 1;

}  // namespace

// Runs at the start of handle, before the input is applied, so a path change or an Admit shows in
// media_ok_ only from the next input on. Outside Watching the verdict falls back to Pending, which
// makes the next Accept a fresh start again.
void ViewerSession::refresh_media_ok(std::uint64_t now) {
    PathVerdict verdict = PathVerdict::Pending;
    if (watching() && path_timer_) {
        verdict = path_timer_->verdict_at(now);
        // Media starts afresh: whatever was tracked before the path settled says nothing about a stall.
        if (verdict == PathVerdict::Accept && media_ok_ != PathVerdict::Accept) {
            oldest_gap_.reset();
            last_keyframe_.reset();
            progress_at_ = now;
        }
    }
    media_ok_ = verdict;
}

void ViewerSession::on(std::uint64_t now, const input::FrameReceived& frame, Out& out) {
    // Frames of another stream, of another codec, or before the path settled are not counted: they are not
    // the streamer's fault.
    if (!watching() || media_ok_ != PathVerdict::Accept || !admit_) return;
    if (frame.stream_tag != stream_tag_ || frame.codec != admit_->codec) return;
    if (stamped_window_check(frames_, frame.number, frame.capture_us) != SeqVerdict::Fresh) {
        rejected_frames_ = inc_sat(rejected_frames_);
        return;
    }
    stamped_window_record(frames_, frame.number, frame.capture_us);
    // An accepted frame, not a mere connection, ends a run of failures: the next reconnect waits 1
    // s again and opens a new reconnect window.
    attempts_ = 0;
    first_failure_.reset();
    if (feedback_on_) {
        bytes_total_ = add_sat(bytes_total_, frame.size);
        // Capping both arrival stamps by this value keeps first_arrival_us <= arrival_us <=
        // kMaxWireTimeUs, as report_is_valid demands.
        const std::uint64_t arrival = std::min(now, proto::kMaxWireTimeUs);
        ring_.push(proto::FeedbackEntry{
            .timestamp_us = std::min(frame.capture_us, proto::kMaxWireTimeUs),
            .first_arrival_us = std::min(frame.first_arrival_us, arrival),
            .arrival_us = arrival,
            .frame_id = frame.number,
            .size = std::min(frame.size, kMaxEntrySize),
        });
    }
    // Comes after the frame is recorded, because the gap search reads the updated window.
    track_keyframes_and_gaps(now, frame);
    out.push(action::FrameAccepted{});
}

void ViewerSession::track_keyframes_and_gaps(std::uint64_t now, const input::FrameReceived& frame) {
    if (frame.keyframe) {
        if (!last_keyframe_ || frame.number > *last_keyframe_) {
            last_keyframe_ = frame.number;
            progress_at_ = now;
        }
    } else if (last_keyframe_ && frame.number >= *last_keyframe_) {
        // Frames older than the last key frame, or before any key frame, are no progress, so a
        // stall can be declared while frames still arrive.
        progress_at_ = now;
    }
    if (!last_keyframe_) return;
    const std::uint32_t k = *last_keyframe_;
    const std::uint32_t highest = frames_.highest;
    if (highest < k) {
        oldest_gap_.reset();
        return;
    }
    // Looks back to the last key frame, but at most 255 numbers: with highest 300, key frame 290
    // gives 290 and key frame 10 gives 45.
    const std::uint32_t low = std::max(k, highest >= 255 ? highest - 255 : 0u);
    const auto missing = window_find_bit(frames_, highest - low, false);
    if (!missing) {
        oldest_gap_.reset();
        return;
    }
    const std::uint32_t number = highest - *missing;
    // The same missing number keeps its first `since`, so its age grows from frame to frame; a
    // different number starts a new age at `now`.
    if (!oldest_gap_ || oldest_gap_->number != number) oldest_gap_ = Gap{number, now};
}

void ViewerSession::on(std::uint64_t, const input::AudioReceived& in, Out& out) {
    if (!watching() || media_ok_ != PathVerdict::Accept) return;
    if (seq_window_check(audio_, in.number) != SeqVerdict::Fresh) {
        rejected_audio_ = inc_sat(rejected_audio_);
        return;
    }
    const bool previous_missing = seq_window_previous_missing(audio_, in.number);
    seq_window_record(audio_, in.number);
    out.push(action::AudioAccepted{previous_missing});
}

void ViewerSession::on(std::uint64_t now, const input::ClockPong& in, Out&) {
    if (connected_) clock_.on_pong(in.t1, in.t2, in.t3, in.id, now);
}

void ViewerSession::on(std::uint64_t now, const input::ClockPingReceived& in, Out& out) {
    if (watching()) out.push(action::SendClockPong{now, in.t1, in.id});
}

void ViewerSession::request_keyframe(std::uint64_t now, Out& out) {
    if (!connected_) return;
    // Stalls and decode errors share this spacing, and the stamp outlives a reconnect. A request
    // held back uses up no sequence number.
    if (last_keyframe_request_ && elapsed_us(now, *last_keyframe_request_) < kKeyframeSpacingUs) return;
    last_keyframe_request_ = now;
    out.push(action::SendKeyframeRequest{next_seq()});
}

// A stall counts from the threshold on, a gap only beyond it. With a base of 200,000 and a round
// trip of 50,000, no progress for 250,000 us asks for a key frame, while a gap must be 250,001 us
// old.
void ViewerSession::check_stall(std::uint64_t now, Out& out) {
    if (media_ok_ != PathVerdict::Accept) return;
    const std::uint64_t rtt = clock_.estimate() ? clock_.estimate()->rtt_us : 0;
    const std::uint64_t threshold = add_sat(config_.stall_base_us, rtt);
    const bool stalled = elapsed_us(now, progress_at_) >= threshold;
    const bool gap_too_old = oldest_gap_ && elapsed_us(now, oldest_gap_->since) > threshold;
    if (stalled || gap_too_old) request_keyframe(now, out);
}

void ViewerSession::cut_report(std::uint64_t now) {
    if (!feedback_on_ || now < next_report_at_) return;
    // A late Tick causes no burst of catch-up reports: due at 100,000 but cut at 170,000, the next
    // one is due at 220,000, not 150,000.
    next_report_at_ = std::max(add_sat(next_report_at_, kFeedbackPeriodUs), add_sat(now, kFeedbackPeriodUs));
    proto::Feedback& report = pending_report_.emplace();
    ring_.copy_to(report);
    report.interval_us = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(elapsed_us(now, last_report_at_), 1, proto::kFeedbackMaxIntervalUs));
    report.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_total_, UINT32_MAX));
    report.lost_frames =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(lost_count_, proto::kFeedbackMaxLostFrames));
    ring_.clear();
    bytes_total_ = 0;
    lost_count_ = 0;
    last_report_at_ = now;
}

void ViewerSession::send_clock_ping(std::uint64_t now, Out& out) {
    if (now > proto::kMaxWireTimeUs) return;
    if (last_ping_at_ && elapsed_us(now, *last_ping_at_) < config_.clock_ping_interval_us) return;
    const std::uint32_t id = next_ping_id_++;
    // Stored under its id before the ping goes out, so that the pong can be matched to it.
    clock_.remember_ping(now, id);
    last_ping_at_ = now;
    out.push(action::SendClockPing{now, id});
}

}  // namespace qm::session::viewer
