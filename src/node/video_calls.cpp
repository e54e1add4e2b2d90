/*
 * A MediaHolder slot keeps its contents as type-erased shared pointers, while the pipeline
 * functions work on a typed VideoPipelineSlot. VideoSlotView bridges the two: it moves the
 * pipeline out of the holder for one start or stop and writes the outcome back in its destructor.
 * The start call and the holder's stop operation both go through it, inside with_slot, so they
 * meet the same state.
 */
#include "node/video_calls.hpp"

#include <optional>
#include <utility>

#include "node/media_calls.hpp"

namespace qm::node {
namespace {

using Boxed = std::optional<media::VideoPipeline>;

// The holder's slot seen as the pipeline's slot for the length of one start or stop. The pipeline is moved
// into the view and back when the view goes, also when a panic unwinds through it; the box is made up front
// so that putting the pipeline back cannot fail.
class VideoSlotView {
  public:
    explicit VideoSlotView(MediaHolder::Slot& slot)
        : slot_(slot), box_(slot.object ? std::static_pointer_cast<Boxed>(slot.object) : std::make_shared<Boxed>()) {
        // Moving out of an optional leaves it engaged with a moved-from pipeline, hence the reset
        // that follows.
        if (*box_) video_.pipeline = std::move(*box_);
        box_->reset();
        video_.stats = std::static_pointer_cast<media::PipelineStats>(slot_.companion);
    }
    VideoSlotView(const VideoSlotView&) = delete;
    VideoSlotView& operator=(const VideoSlotView&) = delete;
    ~VideoSlotView() {
        // The object is set only while a pipeline is held, so a null object is what tells the next
        // view to make an empty box.
        if (video_.pipeline) {
            *box_ = std::move(video_.pipeline);
            slot_.object = box_;
        } else {
            slot_.object.reset();
        }
        // Written back in both cases, which lets the statistics outlive a stopped pipeline.
        slot_.companion = video_.stats;
    }

    media::VideoPipelineSlot& video() noexcept { return video_; }

  private:
    MediaHolder::Slot& slot_;
    std::shared_ptr<Boxed> box_;
    media::VideoPipelineSlot video_;
};

media::CaptureTargetKind target_kind(media::SourceKind kind) {
    switch (kind) {
        case media::SourceKind::Window:
            return media::CaptureTargetKind::Window;
        case media::SourceKind::Display:
            return media::CaptureTargetKind::Display;
        case media::SourceKind::Synthetic:
            break;
    }
    return media::CaptureTargetKind::Synthetic;
}

}  // namespace

std::shared_ptr<MediaHolder> make_video_pipeline_holder() {
    return std::make_shared<MediaHolder>([](MediaHolder::Slot& slot) -> std::expected<void, media::MediaError> {
        VideoSlotView view(slot);
        return media::stop_video_pipeline(view.video());
    });
}

std::expected<media::VideoPipelineOutputs, media::MediaError> start_video_pipeline_call(
    MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder, const VideoPipelineRequest& request,
    const media::VideoPipelineEnvironment& environment) {
    using Result = std::expected<media::VideoPipelineOutputs, media::MediaError>;
    const media::VideoPipelineConfig config{target_kind(request.source.kind), request.source.value, request.epoch,
                                            request.fps, request.tier, request.codec};
    return holder->with_slot([&](MediaHolder::Slot& slot) -> Result {
        auto guard = enter_media_host(std::move(host));
        if (!guard) return std::unexpected(guard.error());
        if (slot.poisoned) return std::unexpected(media::MediaError::thread_panicked(kMediaCallThread));
        try {
            // The view lives inside the try block, so unwinding has already put the pipeline back
            // into the slot when the handler runs. Declared outside, the stop operation would find
            // an empty slot and leave the pipeline running.
            VideoSlotView view(slot);
            return media::start_video_pipeline(view.video(), config, environment);
        } catch (...) {
            // Set before the stop, so the holder stays poisoned even if the stop throws as well.
            slot.poisoned = true;
            try {
                (void)holder->stop_operation()(slot);
            } catch (...) {
            }
            return std::unexpected(media::MediaError::thread_panicked(kMediaCallThread));
        }
    });
}

// Goes through with_slot like a start, so it waits while a start or stop holds the slot.
std::shared_ptr<media::PipelineStats> video_pipeline_stats(const std::shared_ptr<MediaHolder>& holder) {
    return holder->with_slot([](MediaHolder::Slot& slot) {
        return std::static_pointer_cast<media::PipelineStats>(slot.companion);
    });
}

}  // namespace qm::node
