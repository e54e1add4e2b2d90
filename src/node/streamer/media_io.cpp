/*
 * Starts and stops the video pipeline and the audio capture and carries their output to the
 * streamer task. A start moves the pair out of its slot, runs the media call on a blocking thread,
 * puts the pair back and hands the call's two outputs to forwarder threads whose queues land in
 * MediaForwarding. A stop drops those queues first and then ends the medium and its forwarders in
 * one blocking job. Both depend on the slot: while it is empty a start fails at once, and a stop
 * can only let the forwarders go. The half functions move one medium's members between records.
 */
#include "node/streamer/media_io.hpp"

#include <algorithm>
#include <utility>

#include "node/audio_calls.hpp"
#include "node/media_calls.hpp"

namespace qm::node::streamer {
namespace {

// Carries the pair back together with the outcome, so the slot can be refilled even when the media
// call itself was refused.
template <class Outputs>
struct StartJob {
    MediaPair pair;
    std::expected<Outputs, media::MediaError> outcome;
};

// Both forwarders of one medium, the item forwarder first; none when a thread could not be started.
template <class Item, class Event>
struct StartedPair {
    ForwarderList threads;
    rt::Receiver<Item> items;
    rt::Receiver<Event> events;
};

// Starts the item forwarder, then the event forwarder, and gives a result only when both run. The
// caller's counters go to the item forwarder alone; the event forwarder counts into a private set,
// so a lost event is not mistaken for a dropped frame.
template <class Item, class Event>
std::optional<StartedPair<Item, Event>> spawn_pair(const char* item_suffix, const char* event_suffix,
                                                   rt::ThreadReceiver<Item> items, std::size_t item_capacity,
                                                   rt::ThreadReceiver<Event> events,
                                                   const ThreadStarter& threads,
                                                   std::shared_ptr<ForwarderCounters> counters) {
    auto first =
        spawn_forwarder<Item>(item_suffix, std::move(items), item_capacity, threads, std::move(counters));
    if (!first) return std::nullopt;
    auto second = spawn_forwarder<Event>(event_suffix, std::move(events), kMediaEventQueue, threads,
                                         std::make_shared<ForwarderCounters>());
    if (!second) {
        // The first thread ends by itself once its queue is gone.
        first->thread.detach_unstopped();
        return std::nullopt;
    }
    StartedPair<Item, Event> out{{}, std::move(first->queue), std::move(second->queue)};
    out.threads.push_back(std::move(first->thread));
    out.threads.push_back(std::move(second->thread));
    return out;
}

// Runs `stop` over the list and the slot's pair on a blocking thread, then puts the pair back (an empty
// slot after a failed job).
asio::awaitable<void> stop_medium(std::optional<MediaPair>& slot, ForwarderList& list,
                                  rt::BlockingPool& pool) {
    // The list is emptied before the first suspension, so code that runs while the job is pending
    // sees no forwarders. The clear is needed because a moved-from list need not be empty.
    ForwarderList taken = std::move(list);
    list.clear();
    if (taken.empty()) co_return;
    // Without the pair there is no holder to stop the medium through, so the threads are let go
    // instead of waited for.
    if (!slot) {
        for (auto& thread : taken) thread.detach_unstopped();  // they end by themselves
        co_return;
    }
    MediaPair pair = std::move(*slot);
    slot.reset();
    // The shared pointer keeps the lambda copyable, whatever the list holds.
    auto shared_list = std::make_shared<ForwarderList>(std::move(taken));
    auto job = pool.spawn_blocking([pair, shared_list]() mutable {
        // The slot later gets the holder this call returns, joined with the same host, and not the
        // one passed in.
        auto holder = stop_media_output_call(std::move(*shared_list), pair.holder);
        return MediaPair{std::move(holder), pair.host};
    });
    auto outcome = co_await job.result();
    if (outcome) slot = std::move(*outcome);
}

}  // namespace

// Keeps the stop operation and the host, but not the first holder itself. With an empty slot or a
// null holder known_ stays false, and fresh() gives none from then on.
SlotRenewal::SlotRenewal(const std::optional<MediaPair>& first) {
    if (!first || !first->holder) return;
    stop_ = first->holder->stop_operation();
    host_ = first->host;
    known_ = true;
}

// Makes a new holder on each call and changes nothing here, so one renewal can refill a slot
// repeatedly.
std::optional<MediaPair> SlotRenewal::fresh() const {
    if (!known_) return std::nullopt;
    auto holder = std::make_shared<MediaHolder>(stop_);
    // A closed host hands the holder back: the holder is still usable, and every start on it is refused.
    if (host_) (void)host_->add_media_holder(holder);
    return MediaPair{std::move(holder), host_};
}

// Each environment is worked out once, here, and kept inside its lambda; later starts do not read
// media_environment again. The thread starter keeps its default.
MediaStarts default_media_starts(const MediaEnvironment& media_environment) {
    MediaStarts starts;
    starts.video = [environment = video_pipeline_environment(media_environment)](
                       MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder,
                       const VideoPipelineRequest& request) {
        return start_video_pipeline_call(std::move(host), holder, request, environment);
    };
    starts.audio = [environment = audio_capture_environment(media_environment)](MediaHostHandle host,
                                                                const std::shared_ptr<MediaHolder>& holder,
                                                                const AudioCaptureRequest& request) {
        return start_audio_capture_call(std::move(host), holder, request.mode, request.process_id,
                                        request.epoch, environment);
    };
    return starts;
}

// Uses the install function in the other direction: the fresh half is the target and the record
// the source. Only video members are touched, so audio keeps running undisturbed.
MediaForwarding take_video_half(MediaForwarding& media) {
    MediaForwarding half;
    install_video_half(half, std::move(media));
    // The optionals and shared pointers are already empty after the install, but a moved-from list
    // needs an explicit clear.
    media.video_forwarders.clear();
    return half;
}

MediaForwarding take_audio_half(MediaForwarding& media) {
    MediaForwarding half;
    install_audio_half(half, std::move(media));
    media.audio_forwarders.clear();
    return half;
}

void install_video_half(MediaForwarding& media, MediaForwarding&& half) {
    media.video_forwarders = std::move(half.video_forwarders);
    // A moved-from optional still counts as filled, so a plain move would leave the source with a
    // hollow receiver that looks usable. The exchange leaves it truly empty.
    media.video_frames = std::exchange(half.video_frames, std::nullopt);
    media.video_events = std::exchange(half.video_events, std::nullopt);
    media.encoder = std::move(half.encoder);
    media.video_counters = std::move(half.video_counters);
}

// Same scheme as the video half, without counters, because the record keeps none for audio.
void install_audio_half(MediaForwarding& media, MediaForwarding&& half) {
    media.audio_forwarders = std::move(half.audio_forwarders);
    media.audio_packets = std::exchange(half.audio_packets, std::nullopt);
    media.audio_events = std::exchange(half.audio_events, std::nullopt);
    media.audio_control = std::move(half.audio_control);
}

// The arguments are references used after the suspension, so the caller must keep them alive until
// the coroutine ends.
asio::awaitable<std::optional<NodeErrorKind>> video_forward_thread(const VideoPipelineRequest& request,
                                                                   VideoPipelineSlot& slot,
                                                                   MediaForwarding& media,
                                                                   rt::BlockingPool& pool,
                                                                   const MediaStarts& starts) {
    if (!slot) co_return NodeErrorKind::Internal;
    MediaPair pair = std::move(*slot);
    slot.reset();
    // The job works on its own copies of the pair, the request and the start function, so it does
    // not reach into the coroutine while the call runs.
    auto job = pool.spawn_blocking([pair, request, start = starts.video]() mutable {
        auto outcome = start(pair.host, pair.holder, request);
        return StartJob<media::VideoPipelineOutputs>{std::move(pair), std::move(outcome)};
    });
    auto done = co_await job.result();
    if (!done) co_return NodeErrorKind::Internal;
    // Refilled before the outcome is looked at, so a refused start leaves the medium ready for
    // another try.
    slot = std::move(done->pair);
    if (!done->outcome) co_return node_error_kind_for(done->outcome.error());
    // Shared between the forwarder, which counts, and the record, where the drops can be read.
    // Each start begins with a new set.
    auto counters = std::make_shared<ForwarderCounters>();
    auto started = spawn_pair<media::EncodedVideoFrame, media::PipelineEvent>(
        "video", "video-ev", std::move(done->outcome->frames), kVideoFrameQueue,
        std::move(done->outcome->events), starts.threads, counters);
    if (!started) co_return NodeErrorKind::Internal;
    media.video_counters = std::move(counters);
    // The old threads wait in a local while the assignments below replace their receivers, and are
    // let go only after that.
    ForwarderList old = std::move(media.video_forwarders);
    media.video_forwarders = std::move(started->threads);
    media.video_frames = std::move(started->items);
    media.video_events = std::move(started->events);
    media.encoder = std::move(done->outcome->control);
    // The old threads end by themselves once their queues and sources are gone.
    for (auto& thread : old) thread.detach_unstopped();
    co_return std::nullopt;
}

asio::awaitable<std::optional<NodeErrorKind>> audio_forward_thread(
    const AudioCaptureRequest& request, std::uint8_t game_volume, AudioCaptureSlot& slot,
    MediaForwarding& media, rt::BlockingPool& pool, const MediaStarts& starts) {
    if (!slot) co_return NodeErrorKind::Internal;
    MediaPair pair = std::move(*slot);
    slot.reset();
    auto job = pool.spawn_blocking([pair, request, start = starts.audio]() mutable {
        auto outcome = start(pair.host, pair.holder, request);
        return StartJob<media::AudioCaptureOutputs>{std::move(pair), std::move(outcome)};
    });
    auto done = co_await job.result();
    if (!done) co_return NodeErrorKind::Internal;
    slot = std::move(done->pair);
    // Unlike video, audio errors are sorted here by hand, and the whole error is compared, not
    // just its kind: a panic counts as internal only when it names the media call's thread.
    if (!done->outcome) {
        const auto kind = done->outcome.error().kind;
        if (kind == media::MediaErrorKind::NotSupported) co_return NodeErrorKind::Unsupported;
        // Only the media call's own caught panic (or a holder it poisoned) is ours; a capture thread that
        // died is the device's.
        if (done->outcome.error() == media::MediaError::thread_panicked(kMediaCallThread))
            co_return NodeErrorKind::Internal;
        co_return NodeErrorKind::AudioDevice;
    }
    // Sets the volume before the control block is published in the record. Values above 100 are
    // capped, so 130 is stored as 100.
    if (done->outcome->control)
        done->outcome->control->gain_percent.store(std::min<std::uint8_t>(game_volume, 100));
    // These counters are not stored in the record, so it has no figure for lost audio packets.
    auto started = spawn_pair<media::AudioPacket, media::AudioCaptureEvent>(
        "audio", "audio-ev", std::move(done->outcome->packets), kAudioPacketQueue,
        std::move(done->outcome->events), starts.threads, std::make_shared<ForwarderCounters>());
    if (!started) co_return NodeErrorKind::Internal;
    ForwarderList old = std::move(media.audio_forwarders);
    media.audio_forwarders = std::move(started->threads);
    media.audio_packets = std::move(started->items);
    media.audio_events = std::move(started->events);
    media.audio_control = std::move(done->outcome->control);
    for (auto& thread : old) thread.detach_unstopped();
    co_return std::nullopt;
}

// The receivers go first so that the forwarders find their queues gone and can end while the
// blocking job waits for them. This part happens even when the slot is empty.
asio::awaitable<void> stop_video_forwarding(VideoPipelineSlot& slot, MediaForwarding& media,
                                            rt::BlockingPool& pool) {
    media.video_frames.reset();
    media.video_events.reset();
    media.encoder.reset();
    media.video_counters.reset();
    co_await stop_medium(slot, media.video_forwarders, pool);
}

// Follows the same order as the video stop, on the audio members only.
asio::awaitable<void> stop_audio_forwarding(AudioCaptureSlot& slot, MediaForwarding& media,
                                            rt::BlockingPool& pool) {
    media.audio_packets.reset();
    media.audio_events.reset();
    media.audio_control.reset();
    co_await stop_medium(slot, media.audio_forwarders, pool);
}

}  // namespace qm::node::streamer
