#pragma once
// The viewer's player start: a Stage (the player window and its presenter) and a Mixer (the audio output),
// each started as a media call of its own on a blocking worker thread, with a start-up handshake per thread.
//
// Guarantees:
// - The Stage half runs first, then the Mixer half whatever the Stage gave; each passes the media host's
//   gate, catches panics (ThreadPanicked "media-call") and leaves the gate again. One half may succeed while
//   the other fails.
// - Every start-up wait is bounded (5 s): a window thread that never reports is left running detached and
//   the Stage result is Hresult "stage window" (code 0); a presenter that fails or never reports has the
//   window asked to close and both threads joined within 1 s; an audio thread that fails or never reports is
//   stopped (500 ms) and its error, or AudioDeviceUnavailable, is the Mixer result.
// - A half whose media host closed before it registered releases its object and answers Closed.
// - Threads are "media-player-win", "media-present" and "media-audio-out".
// The thread bodies belong to playback; `PlayerBodies` carries them in, so the start can be tested against
// bodies that never report, report an error, report success or die.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "media/error.hpp"
#include "node/forwarder.hpp"
#include "node/media_host.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::node {

// The window's private close message.
inline constexpr std::uint32_t kStageCloseMessage = 0x8001;

// A thread event (manual or auto reset), the counterpart of the waitable events the bodies use.
class ThreadEvent {
public:
    explicit ThreadEvent(bool manual_reset) : manual_(manual_reset) {}
    void set();
    bool is_set() const;
    // True when set within `limit` (an auto-reset event is consumed by the wait).
    bool wait_for(rt::Duration limit);

private:
    const bool manual_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_{false};
};

struct StageEvent {
    std::optional<media::MediaError> error;  // ThreadPanicked "media-present" when the presenter died
    std::uint32_t code{0};                   // playback's own event code otherwise
};
struct MixerEvent {
    std::uint32_t code{0};
};
struct StageCommand {
    std::uint32_t code{0};  // kStageQuit ends the presenter
};
inline constexpr std::uint32_t kStageQuit = 1;
struct WindowMessage {
    std::uint32_t message{0};
    std::uint64_t first{0};
};
struct MixerPacket {
    std::uint32_t tile{0};
};

// What the window thread, the presenter and the job share.
struct StageState {
    rt::ThreadSender<StageCommand> commands;
    std::shared_ptr<ThreadEvent> wake;
    std::atomic<bool> closing{false};
    std::mutex mutex;
    std::uint64_t window{0};                             // 0 until the window thread reports
    std::optional<rt::ThreadReceiver<StageEvent>> events;  // handed out once by subscribe
    // The window's message queue (the window thread reads it).
    rt::ThreadSender<WindowMessage> window_messages;
};

struct WindowThreadContext {
    std::shared_ptr<StageState> state;
    rt::ThreadReceiver<WindowMessage> messages;
    rt::ThreadSender<StageEvent> events;
    rt::ThreadSender<std::expected<std::uint64_t, media::MediaError>> report;  // capacity 1
};
struct PresenterContext {
    rt::ThreadReceiver<StageCommand> commands;
    std::shared_ptr<StageState> state;
    rt::ThreadSender<StageEvent> events;
    std::uint64_t window{0};
    rt::Instant time_origin;
    rt::ThreadSender<std::expected<void, media::MediaError>> report;
};
struct AudioOutputContext {
    rt::ThreadReceiver<MixerPacket> packets;  // capacity 64
    std::shared_ptr<std::atomic<std::uint8_t>> master_volume;
    rt::ThreadSender<MixerEvent> events;
    std::shared_ptr<ThreadEvent> stop;  // manual reset
    std::shared_ptr<ThreadEvent> wake;  // auto reset
    std::shared_ptr<void> report_record;
    rt::Instant time_origin;
    rt::ThreadSender<std::expected<void, media::MediaError>> report;
};

struct PlayerBodies {
    std::function<void(WindowThreadContext)> window_main;
    std::function<void(PresenterContext)> presenter_main;
    std::function<void(AudioOutputContext)> audio_output_main;
};

// What the start may fail on, replaceable in tests.
struct PlayerPlatform {
    // Makes a thread event, or fails with the operating system's error as a status code.
    std::function<std::expected<std::shared_ptr<ThreadEvent>, std::uint32_t>(bool manual_reset)> create_event =
        [](bool manual) -> std::expected<std::shared_ptr<ThreadEvent>, std::uint32_t> {
        return std::make_shared<ThreadEvent>(manual);
    };
    ThreadStarter start_thread = default_thread_starter();
    rt::Duration startup_limit = std::chrono::seconds(5);
    rt::Duration close_limit = std::chrono::seconds(1);
    rt::Duration mixer_stop_limit = std::chrono::milliseconds(500);
};

// A thread with a done signal, joined within a limit or left detached.
struct LimitedThread {
    std::optional<rt::DoneWaiter> done;
    std::optional<sys::NamedThread> thread;
    // Joined by the deadline: the join's result; past it, detached: ThreadTimeout `name`.
    std::expected<void, media::MediaError> join_by(rt::Duration limit, const char* name);
};

class Stage {
public:
    Stage(std::shared_ptr<StageState> state, PlayerPlatform platform) : state_(std::move(state)), platform_(std::move(platform)) {}
    ~Stage();

    // The stage's event channel (16): the first call gets it, later calls an already closed one.
    rt::ThreadReceiver<StageEvent> subscribe();
    // Queues quit, then joins the presenter and the window thread with one deadline 1 s away.
    void wait_stage_closed();
    std::uint64_t window() const;
    const std::shared_ptr<StageState>& state() const { return state_; }

private:
    friend struct StageStarter;
    std::shared_ptr<StageState> state_;
    PlayerPlatform platform_;
    mutable std::mutex mutex_;
    LimitedThread presenter_;
    LimitedThread window_thread_;
};

class Mixer {
public:
    ~Mixer();
    rt::ThreadReceiver<MixerEvent> subscribe();
    // Sets the stop event, waits 500 ms for the audio thread, joins it: success, ThreadPanicked or
    // ThreadTimeout "media-audio-out".
    std::expected<void, media::MediaError> stop_mixer();

private:
    friend struct MixerStarter;
    std::mutex mutex_;
    std::shared_ptr<ThreadEvent> stop_;
    std::shared_ptr<ThreadEvent> wake_;
    LimitedThread thread_;
    std::optional<rt::ThreadReceiver<MixerEvent>> events_;
    rt::ThreadSender<MixerPacket> packets_;
    std::shared_ptr<std::atomic<std::uint8_t>> master_volume_;
    std::shared_ptr<void> report_record_;
    rt::Duration stop_limit_{std::chrono::milliseconds(500)};
    bool stopped_{false};
};

using StageResult = std::expected<std::shared_ptr<Stage>, media::MediaError>;
using MixerResult = std::expected<std::shared_ptr<Mixer>, media::MediaError>;

std::pair<StageResult, MixerResult> start_player_call(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                                      rt::Instant time_origin, const PlayerBodies& bodies,
                                                      const PlayerPlatform& platform = {});

// Stops a Mixer left over after a failed Stage start; its result is not used.
void stop_mixer_call(std::shared_ptr<Mixer> mixer);

}  // namespace qm::node
