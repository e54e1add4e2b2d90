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
// - The handles' operations are the stage's and the mixer's (media/playback stage.hpp, mixer.hpp).
// The thread bodies belong to playback; `PlayerBodies` carries them in, so the start can be tested against
// bodies that never report, report an error, report success or die.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "media/error.hpp"
#include "media/playback/player_threads.hpp"
#include "node/forwarder.hpp"
#include "node/media_host.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/thread.hpp"

namespace qm::node {

using media::AudioOutputContext;
using media::MixerCommand;
using media::MixerEvent;
using media::MixerPacket;
using media::PresenterContext;
using media::StageCommand;
using media::StageEvent;
using media::StageShared;
using media::ThreadEvent;
using media::TileId;
using media::WindowThreadContext;

// The three thread bodies; `playback_bodies` (player_bodies.hpp) gives playback's own.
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
        auto event = std::make_shared<ThreadEvent>(manual);
        if (event->fd() < 0) return std::unexpected(media::hresult::from_os_error(errno));
        return event;
    };
    ThreadStarter start_thread = default_thread_starter();
    rt::Duration startup_limit = std::chrono::seconds(5);
    rt::Duration close_limit = std::chrono::seconds(1);
    rt::Duration mixer_stop_limit = std::chrono::milliseconds(500);
    // Makes each audio stream's playout (its Opus decoder); empty: libopus.
    media::PlayoutFactory playouts;
};

// A thread with a done signal, joined within a limit or left detached.
struct LimitedThread {
    std::optional<rt::DoneWaiter> done;
    std::optional<sys::NamedThread> thread;
    // Joined by the deadline: the join's result; past it, detached: ThreadTimeout `name`.
    std::expected<void, media::MediaError> join_by(rt::Duration limit, const char* name);
};

// The stage handle: the shared record's operations, and the window and presenter threads.
class Stage {
public:
    Stage(std::shared_ptr<StageShared> shared, PlayerPlatform platform) : shared_(std::move(shared)), platform_(std::move(platform)) {}
    ~Stage();

    std::expected<TileId, media::MediaError> add_tile(const media::TileSpec& description) { return shared_->add_tile(description); }
    std::expected<void, media::MediaError> remove_tile(TileId tile) { return shared_->remove_tile(tile); }
    std::expected<void, media::MediaError> submit_access_unit(TileId tile, media::AccessUnit unit) {
        return shared_->submit_access_unit(tile, std::move(unit));
    }
    std::expected<void, media::MediaError> set_layout(std::vector<media::LayoutEntry> placements) {
        return shared_->set_layout(std::move(placements));
    }
    std::vector<media::LayoutEntry> layout() const { return shared_->layout(); }
    // An absent tile clears the focus.
    std::expected<void, media::MediaError> focus_tile(std::optional<TileId> tile) { return shared_->focus_tile(tile); }
    std::expected<void, media::MediaError> pop_out_tile(TileId tile) const { return shared_->pop_out_tile(tile); }
    std::expected<void, media::MediaError> pop_in_tile(TileId tile) const { return shared_->pop_in_tile(tile); }
    std::expected<void, media::MediaError> set_numbered_captions() const { return shared_->set_numbered_captions(); }
    void set_smooth(bool smooth) { shared_->set_smooth(smooth); }
    std::expected<void, media::MediaError> set_tile_overlay(TileId tile, const media::TileStats& stats) {
        return shared_->update_tile_stats(tile, stats);
    }
    std::expected<media::TileNumbers, media::MediaError> tile_numbers(TileId tile) const { return shared_->tile_numbers(tile); }
    // The stage's event channel (16): the first call gets it, later calls an already closed one.
    rt::ThreadReceiver<StageEvent> subscribe_stage_events() { return shared_->subscribe(); }
    // Closes the stage, then joins the presenter and the window thread with one deadline 1 s away.
    void wait_stage_closed();

    std::uint64_t window() const { return shared_->window.load(); }
    const std::shared_ptr<StageShared>& shared() const { return shared_; }

private:
    friend struct StageStarter;
    std::shared_ptr<StageShared> shared_;
    PlayerPlatform platform_;
    mutable std::mutex mutex_;
    LimitedThread presenter_;
    LimitedThread window_thread_;
};

// The mixer handle: its operations, and the audio thread.
class Mixer {
public:
    ~Mixer();
    std::expected<void, media::MediaError> add_tile_stream(TileId tile) { return control_->add_tile_stream(tile); }
    std::expected<void, media::MediaError> remove_tile_stream(TileId tile) { return control_->remove_tile_stream(tile); }
    std::expected<void, media::MediaError> push_audio_packet(TileId tile, MixerPacket packet) {
        return control_->push_packet(tile, std::move(packet));
    }
    std::expected<void, media::MediaError> set_stream_volume(TileId tile, std::uint8_t percent) {
        return control_->set_tile_volume(tile, percent);
    }
    std::expected<void, media::MediaError> set_stream_muted(TileId tile, bool muted) { return control_->set_tile_muted(tile, muted); }
    void set_master_volume(std::uint8_t percent) { control_->set_master_volume(percent); }
    std::expected<void, media::MediaError> set_audio_delay(TileId tile, std::uint32_t us) {
        return control_->set_tile_min_delay(tile, us);
    }
    std::expected<media::TileAudioStats, media::MediaError> tile_stats(TileId tile) const { return control_->tile_stats(tile); }
    rt::ThreadReceiver<MixerEvent> subscribe_mixer_events() { return own_events_->take(); }
    // Closes the handle, sets the stop event, waits 500 ms for the audio thread, joins it: success,
    // ThreadPanicked or ThreadTimeout "media-audio-out". A second stop does nothing.
    std::expected<void, media::MediaError> stop_mixer();

    const std::shared_ptr<media::RenderStats>& render_stats() const { return render_stats_; }

private:
    friend struct MixerStarter;
    std::mutex mutex_;
    std::unique_ptr<media::MixerControl> control_;
    std::shared_ptr<media::HeldEventEnd<MixerEvent>> own_events_;
    std::shared_ptr<ThreadEvent> stop_;
    std::shared_ptr<ThreadEvent> device_changed_;
    std::shared_ptr<media::RenderStats> render_stats_;
    LimitedThread thread_;
    rt::Duration stop_limit_{std::chrono::milliseconds(500)};
};

using StageResult = std::expected<std::shared_ptr<Stage>, media::MediaError>;
using MixerResult = std::expected<std::shared_ptr<Mixer>, media::MediaError>;

std::pair<StageResult, MixerResult> start_player_call(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                                      rt::Instant time_origin, const PlayerBodies& bodies,
                                                      const PlayerPlatform& platform = {});

// Stops a Mixer left over after a failed Stage start; its result is not used.
void stop_mixer_call(std::shared_ptr<Mixer> mixer);

}  // namespace qm::node
