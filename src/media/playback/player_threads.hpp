#pragma once
// What the player's three threads are started with: the window thread `media-player-win`, the presenter
// `media-present` and the audio thread `media-audio-out`. Each reports its start-up once on `report`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "media/audio/wait_events.hpp"
#include "media/error.hpp"
#include "media/playback/event_delivery.hpp"
#include "media/playback/mixer.hpp"
#include "media/playback/stage.hpp"
#include "media/playback/tile_records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

// What the audio thread publishes of its device, for diagnostics.
struct RenderStats {
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::uint64_t> played_frames{0};
    std::atomic<std::uint64_t> device_reopens{0};
    std::atomic<std::uint32_t> period_frames{0};
    std::atomic<std::uint32_t> buffer_frames{0};
    std::atomic<bool> low_latency{false};
};

// A thread event (manual or auto reset) over an eventfd, so that a thread body can poll it beside its own
// descriptors; it is also the presenter's wake signal.
class ThreadEvent : public WaitableEvent, public WakeSignal {
  public:
    explicit ThreadEvent(bool manual_reset) : WaitableEvent(manual_reset) {}
    void signal() noexcept override { set(); }
    // True when set within `limit` (an auto-reset event is consumed by the wait).
    bool wait_for(rt::Duration limit);
};

// What each thread body is given.
struct WindowThreadContext {
    std::shared_ptr<StageShared> stage;
    rt::ThreadSender<std::expected<std::uint64_t, MediaError>> report;  // capacity 1
};
struct PresenterContext {
    rt::ThreadReceiver<StageCommand> commands;
    std::shared_ptr<StageShared> stage;
    std::uint64_t window{0};
    rt::Instant time_origin;
    rt::ThreadSender<std::expected<void, MediaError>> report;
    // Sees every device the presenter makes, on the presenter's thread (tests inject faults through it).
    std::function<void(const std::shared_ptr<PlaybackDevice>&)> device_made;
};
struct AudioOutputContext {
    rt::ThreadReceiver<MixerCommand> commands;  // capacity 64
    std::shared_ptr<MixerShared> shared;
    rt::ThreadSender<MixerEvent> events;
    std::shared_ptr<HeldEventEnd<MixerEvent>> own_events;  // for dropping the oldest
    std::shared_ptr<ThreadEvent> stop;                     // manual reset
    std::shared_ptr<ThreadEvent> device_changed;           // auto reset
    std::shared_ptr<RenderStats> render_stats;
    rt::Instant time_origin;
    rt::ThreadSender<std::expected<void, MediaError>> report;
};

}  // namespace qm::media
