#include "node/audio_calls.hpp"

#include <optional>
#include <utility>

#include "node/media_calls.hpp"

namespace qm::node {
namespace {

using Boxed = std::optional<media::AudioCapture>;

// The holder's slot seen as the audio capture's slot for the length of one start or stop. The capture is
// moved into the view and back when the view goes, also when a panic unwinds through it; the box is made
// up front so that putting the capture back cannot fail.
class AudioSlotView {
  public:
    explicit AudioSlotView(MediaHolder::Slot& slot)
        : slot_(slot), box_(slot.object ? std::static_pointer_cast<Boxed>(slot.object) : std::make_shared<Boxed>()) {
        if (*box_) audio_.capture = std::move(*box_);
        box_->reset();
        if (slot_.companion) audio_.dropped_packets = std::static_pointer_cast<media::DroppedPacketCounter>(slot_.companion);
    }
    AudioSlotView(const AudioSlotView&) = delete;
    AudioSlotView& operator=(const AudioSlotView&) = delete;
    ~AudioSlotView() {
        if (audio_.capture) {
            *box_ = std::move(audio_.capture);
            slot_.object = box_;
        } else {
            slot_.object.reset();
        }
        slot_.companion = audio_.dropped_packets;
    }

    media::AudioCaptureSlot& audio() noexcept { return audio_; }

  private:
    MediaHolder::Slot& slot_;
    std::shared_ptr<Boxed> box_;
    media::AudioCaptureSlot audio_;
};

}  // namespace

std::shared_ptr<MediaHolder> make_audio_capture_holder() {
    return std::make_shared<MediaHolder>([](MediaHolder::Slot& slot) -> std::expected<void, media::MediaError> {
        AudioSlotView view(slot);
        return media::stop_audio_capture(view.audio());
    });
}

std::expected<media::AudioCaptureOutputs, media::MediaError> start_audio_capture_call(
    MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder, media::AudioCaptureMode mode,
    std::uint32_t process_id, rt::Instant epoch, const media::AudioCaptureEnvironment& environment) {
    using Result = std::expected<media::AudioCaptureOutputs, media::MediaError>;
    // Lock, then enter the host; the guard goes before the lock does.
    return holder->with_slot([&](MediaHolder::Slot& slot) -> Result {
        auto guard = enter_media_host(std::move(host));
        if (!guard) return std::unexpected(guard.error());
        if (slot.poisoned) return std::unexpected(media::MediaError::thread_panicked(kMediaCallThread));
        bool panicked = false;
        Result result = [&]() -> Result {
            try {
                AudioSlotView view(slot);
                return media::start_audio_capture(view.audio(), mode, process_id, epoch, environment);
            } catch (...) {
                panicked = true;
                return std::unexpected(media::MediaError::thread_panicked(kMediaCallThread));
            }
        }();
        if (panicked) slot.poisoned = true;
        return result;
    });
}

std::shared_ptr<media::DroppedPacketCounter> audio_dropped_packets(const std::shared_ptr<MediaHolder>& holder) {
    return holder->with_slot([](MediaHolder::Slot& slot) {
        return std::static_pointer_cast<media::DroppedPacketCounter>(slot.companion);
    });
}

}  // namespace qm::node
