/*
 * Feeds a clip of encoded video into the frame channel in real time, so that tests can run a
 * streamer without a real encoder. A start cuts the clip into units, makes the channels and the
 * control block, and hands the sending ends to a replay thread and the receiving ends to the
 * caller. The running thread is owned through the holder's slot, so emptying that slot is what
 * ends it. Bitrate and key-frame requests reach the thread through the shared control block, and
 * its results come back through the pipeline's atomics.
 */
#include "node/streamer/support/clip_pipeline.hpp"

#include <thread>

#include "transport/drivers/access_units.hpp"

namespace qm::node::streamer::testing {

// The replay thread and what it needs; held by the media holder as the running object.
struct ClipReplay {
    std::shared_ptr<ClipPipeline> owner;
    std::atomic<bool> stop{false};
    std::thread thread;

    // The thread uses `stop` and the pipeline by reference, so it must be joined before the
    // members go. It checks the flag once a frame, so the join can wait for the current frame and
    // its sleep.
    ~ClipReplay() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};

namespace {

constexpr auto kFramePeriod = std::chrono::microseconds(16'667);

void replay(ClipPipeline& owner, std::atomic<bool>& stop, std::vector<transport::AccessUnit> units,
            rt::ThreadSender<media::EncodedVideoFrame> frames, rt::ThreadSender<media::PipelineEvent> events,
            std::shared_ptr<media::EncoderControl> control, rt::Instant epoch) {
    std::size_t next = 0;
    std::uint32_t seq = 0;
    auto due = std::chrono::steady_clock::now();
    while (!stop.load()) {
        if (const auto bitrate = control->take_pending_bitrate()) owner.last_bitrate.store(bitrate);
        // The scan starts at the unit already due: with key frames at 0 and 30, a request at 12
        // jumps to 30, and one at 30 skips nothing.
        if (control->take_key_frame_request()) {
            while (!units[next].key_frame) next = (next + 1) % units.size();
        }
        const auto& unit = units[next];
        media::WritableBytes payload(unit.size);
        (void)payload.append(std::span<const std::uint8_t>(owner.clip).subspan(unit.offset, unit.size));
        media::EncodedVideoFrame frame;
        frame.payload = std::move(payload).freeze();
        frame.capture_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch)
                .count());
        // Numbered before the send, so a refused frame leaves a gap: if 7 is refused, the receiver
        // sees 6, then 8.
        frame.seq = seq++;
        frame.width = 1280;
        frame.height = 720;
        frame.level = 31;
        frame.key_frame = unit.key_frame;
        if (frames.try_send(std::move(frame))) owner.frames_sent.fetch_add(1);
        next = (next + 1) % units.size();
        // Counted from the last due time, not from now, so delays don't add up: a thread 50 ms
        // late sends about three frames without sleeping.
        due += kFramePeriod;
        std::this_thread::sleep_until(due);  // the encoder's own pace, not a test's wait
    }
    (void)events.try_send(media::pipeline_event::Ended{media::PipelineEnd::stopped()});
}

}  // namespace

std::expected<media::VideoPipelineOutputs, media::MediaError> ClipPipeline::start(
    std::shared_ptr<ClipPipeline> self, const std::shared_ptr<MediaHolder>& holder,
    const VideoPipelineRequest& request) {
    auto units = transport::split_access_units(self->clip).units;
    // Checked before anything is made, so a refused start leaves the holder and `starts`
    // untouched.
    if (units.empty()) return std::unexpected(media::MediaError::invalid_config("the clip holds no frame"));
    auto frames = rt::thread_channel<media::EncodedVideoFrame>(media::kFrameChannelCapacity);
    auto events = rt::thread_channel<media::PipelineEvent>(media::kEventChannelCapacity);
    auto control = std::make_shared<media::EncoderControl>();
    auto running = std::make_shared<ClipReplay>();
    running->owner = self;  // the clip and the counts outlive the replay
    running->thread = std::thread(replay, std::ref(*self), std::ref(running->stop), std::move(units),
                                  std::move(frames.sender), std::move(events.sender), control, request.epoch);
    holder->with_slot([&](MediaHolder::Slot& slot) { slot.object = running; });
    self->starts.fetch_add(1);
    return media::VideoPipelineOutputs{std::move(frames.receiver), std::move(events.receiver), control};
}

MediaHolder::StopOperation ClipPipeline::stop_operation() {
    return [](MediaHolder::Slot& slot) -> std::expected<void, media::MediaError> {
        // A second stop ends here, as the first one emptied the slot.
        if (!slot.object) return std::unexpected(media::MediaError{media::MediaErrorKind::NotRunning});
        slot.object.reset();  // joins the replay thread
        return {};
    };
}

MediaStarts clip_media_starts(std::shared_ptr<ClipPipeline> pipeline) {
    MediaStarts starts;
    starts.video = [pipeline](MediaHostHandle, const std::shared_ptr<MediaHolder>& holder,
                              const VideoPipelineRequest& request) {
        return ClipPipeline::start(pipeline, holder, request);
    };
    starts.audio =
        [](MediaHostHandle, const std::shared_ptr<MediaHolder>&,
           const AudioCaptureRequest&) -> std::expected<media::AudioCaptureOutputs, media::MediaError> {
        return std::unexpected(media::MediaError::not_supported("no audio in the clip double"));
    };
    return starts;
}

}  // namespace qm::node::streamer::testing
