/*
 * Keeps the sound output fed. A loop waits on the backend; a stop ends it, a device change
 * re-opens the output, and other wakes run one render step that asks for the free space, mixes
 * into it and hands it back. Tiles come and go through a command channel read at the start of each
 * mix, so the audio thread changes its tile list without a lock. Render errors and device changes
 * lead through the same open path as the first start, while the mix state lives on across devices.
 */
#include "media/playback/audio_out.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "media/playback/mixer_rules.hpp"
#include "media/playback/realtime_priority.hpp"
#include "sys/log.hpp"

namespace qm::media {

MixState::MixState(rt::ThreadReceiver<MixerCommand> commands, std::shared_ptr<MixerShared> shared)
    : commands_(std::move(commands)), shared_(std::move(shared)) {
    // Reserved up front so that adding a tile in the render step does not reallocate while at most
    // kMixerMaxTiles are held.
    tiles_.reserve(kMixerMaxTiles);
}

void MixState::take_commands() {
    for (;;) {
        auto command = commands_.try_recv();
        if (!command) return;  // empty, or the mixer is gone
        if (auto* add = std::get_if<MixerAddCommand>(&*command)) {
            tiles_.push_back(AudioTile{add->tile, std::move(add->packets), std::move(add->shared),
                                       std::move(add->playout)});
            continue;
        }
        const TileId gone = std::get<MixerRemoveCommand>(*command).tile;
        auto found =
            std::find_if(tiles_.begin(), tiles_.end(), [&](const AudioTile& t) { return t.tile == gone; });
        // A remove for a tile that is not in the list is ignored.
        if (found == tiles_.end()) continue;
        // The check avoids moving the last tile onto itself. With tiles A, B, C, removing A leaves
        // C, B, while removing C is a plain pop.
        if (&*found != &tiles_.back()) *found = std::move(tiles_.back());
        tiles_.pop_back();
    }
}

void MixState::mix(std::span<float> buffer, std::uint32_t frames, std::uint64_t now_us) {
    take_commands();
    // The samples are interleaved stereo, so 480 frames take 960 floats. The caller must pass at
    // least that many; render checks it beforehand.
    const std::span<float> samples = buffer.first(std::size_t{frames} * 2);
    // The playouts add to what is in the buffer, so old content would be heard if it were not
    // cleared.
    std::fill(samples.begin(), samples.end(), 0.0F);
    for (AudioTile& tile : tiles_) {
        // A broken tile stays listed until its remove command comes; its packets are still drained
        // so that they do not pile up in the channel.
        if (!tile.playout) {
            while (tile.packets.try_recv()) {
            }
            continue;
        }
        // The catch is per tile, so one failure does not cost the others their sound. Dropping the
        // playout sends later mixes into the drain branch above.
        try {
            // Packets go in before the fill, so that those already queued can be used for this
            // very buffer.
            while (auto arrived = tile.packets.try_recv()) {
                MixerPacket& p = arrived->packet;
                tile.playout->intake(PlayoutPacket{p.seq, p.pts_us, arrived->arrival_us, std::move(p.current),
                                                   std::move(p.previous)});
            }
            tile.playout->pick_up_settings(*tile.shared);
            tile.playout->fill(samples, frames, now_us);
            tile.playout->publish(*tile.shared);
        } catch (...) {
            tile.playout.reset();
            tile.shared->failed.store(true);
        }
    }
    // The limiter comes after the master volume, so it works on the level that is really handed
    // over.
    master_.apply(samples, shared_->master_volume.load(std::memory_order_relaxed));
    limiter_.apply(samples);
}

std::expected<void, MediaError> MixState::render(RenderDevice& device, bool& primed, std::uint64_t now_us,
                                                 RenderStats& stats, std::uint64_t base_frames) {
    auto queued = device.padding();
    if (!queued) return std::unexpected(queued.error());
    // An empty queue is normal before the first buffer of a newly opened device, so it counts as
    // an underrun only once primed.
    if (*queued == 0 && primed) {
        shared_->underruns.fetch_add(1);
        stats.underruns.fetch_add(1);
    }
    const std::uint32_t buffer = device.buffer_frames();
    // The comparison keeps the unsigned subtraction from wrapping: 960 frames with 480 queued
    // leave 480, and a padding above the buffer size gives 0.
    const std::uint32_t available = buffer > *queued ? buffer - *queued : 0;
    if (available != 0) {
        auto span = device.get_buffer(available);
        if (!span) return std::unexpected(span.error());
        // An unusable buffer must still be released, so it goes back as silence. The mix is
        // skipped then, and commands and packets stay queued for the next step.
        const bool usable = span->size() >= std::size_t{available} * 2 &&
                            reinterpret_cast<std::uintptr_t>(span->data()) % alignof(float) == 0;
        if (usable) mix(*span, available, now_us);
        if (auto released = device.release_buffer(available, !usable); !released) return released;
        stats.frames_written.fetch_add(available);
        primed = true;
    }
    auto position = device.position_frames();
    if (!position) return std::unexpected(position.error());
    // The position starts again with each opened device; `base_frames` holds what was played
    // before, so the published count carries on.
    stats.played_frames.store(played_frames(base_frames, *position, 48'000));
    return {};
}

namespace {

std::uint64_t micros_since(rt::Instant epoch) {
    const auto since = std::chrono::steady_clock::now() - epoch;
    // An epoch still ahead gives 0; a negative count cast to unsigned would become a huge time.
    if (since <= rt::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// A null `device` is how reopen_device reports that the stop came first.
struct OpenDevice {
    std::unique_ptr<RenderDevice> device;
    std::uint64_t base_frames{0};
    bool primed{false};
};

// Holds references to the context, backend and timing, which must outlive it. The command receiver
// is moved out of the context into `mix_`.
class AudioThread {
  public:
    AudioThread(AudioOutputContext& context, OutputBackend& backend, const AudioOutputTiming& timing)
        : context_(context),
          backend_(backend),
          timing_(timing),
          mix_(std::move(context.commands), context.shared) {}

    // Opens the default device and pre-fills it.
    std::expected<OpenDevice, MediaError> open() {
        auto device = backend_.open_default();
        if (!device) return std::unexpected(device.error());
        // Read before the first render, which overwrites `played_frames` with a value built on
        // this base.
        OpenDevice open{std::move(*device), context_.render_stats->played_frames.load(), false};
        RenderStats& stats = *context_.render_stats;
        stats.period_frames = open.device->period_frames();
        stats.buffer_frames = open.device->buffer_frames();
        stats.low_latency = open.device->low_latency();
        // Filled before the start, so that playback begins with data in the buffer. This render
        // also sets `primed`.
        if (auto filled = mix_.render(*open.device, open.primed, micros_since(context_.time_origin), stats,
                                      open.base_frames);
            !filled) {
            backend_.close(std::move(open.device));
            return std::unexpected(filled.error());
        }
        if (auto started = open.device->start(); !started) {
            backend_.close(std::move(open.device));
            return std::unexpected(started.error());
        }
        return open;
    }

    // The loop; returns the error the thread ends with, or nothing on a stop.
    std::expected<void, MediaError> run() {
        auto first = open();
        if (!first) return std::unexpected(first.error());
        OpenDevice device = std::move(*first);
        (void)context_.report.try_send({});
        reported_ = true;
        for (;;) {
            auto woken = backend_.wait(device.device.get(), timing_.loop_wait);
            if (!woken) {
                backend_.close(std::move(device.device));
                return std::unexpected(woken.error());
            }
            if (*woken == OutputWake::Stop) {
                backend_.close(std::move(device.device));
                return {};
            }
            // Render and Timeout both lead to a render step, so the device is served even when its
            // wish for data does not show up within `loop_wait`.
            bool reopen = *woken == OutputWake::DeviceChanged;
            if (!reopen) {
                auto rendered = mix_.render(*device.device, device.primed, micros_since(context_.time_origin),
                                            *context_.render_stats, device.base_frames);
                if (!rendered) {
                    static const sys::Log log("media.audio_out");
                    log.warn("device failed; re-opening", sys::field("error", to_string(rendered.error())));
                    reopen = true;
                }
            }
            if (!reopen) continue;
            // The old device is closed before the first attempt to open another.
            backend_.close(std::move(device.device));
            auto reopened = reopen_device();
            if (!reopened) return std::unexpected(reopened.error());
            if (!reopened->device) return {};  // stopped while re-opening
            device = std::move(*reopened);
        }
    }

    bool reported() const { return reported_; }

  private:
    // A device, none when the stop came first, or AudioDeviceUnavailable after the last attempt.
    std::expected<OpenDevice, MediaError> reopen_device() {
        for (int attempt = 0; attempt < timing_.reopen_attempts; ++attempt) {
            // One wait serves as both the gap and the stop check, and it precedes the first
            // attempt too. With the defaults, giving up takes at least 5 × 500 ms = 2.5 s.
            if (context_.stop->wait_for(timing_.reopen_gap)) return OpenDevice{};
            auto device = open();
            if (!device) continue;
            (void)context_.device_changed->wait_for(rt::Duration::zero());
            context_.render_stats->device_reopens.fetch_add(1);
            (void)context_.events.try_send(MixerEvent{DeviceChangedEvent{}});
            return device;
        }
        // A stop that arrived during the last attempt ends the thread without an error.
        if (context_.stop->wait_for(rt::Duration::zero())) return OpenDevice{};
        return std::unexpected(MediaError::audio_device_unavailable());
    }

    AudioOutputContext& context_;
    OutputBackend& backend_;
    const AudioOutputTiming& timing_;
    MixState mix_;
    bool reported_{false};
};

}  // namespace

void audio_output_main(AudioOutputContext context, std::unique_ptr<OutputBackend> backend,
                       AudioOutputTiming timing) {
    std::expected<void, MediaError> result;
    try {
        // The real-time class where the system grants it, so that the thread answers the sink in time.
        const RealtimePriority priority;
        AudioThread thread(context, *backend, timing);
        result = thread.run();
    } catch (...) {
        // An exception leaving a thread's body would end the whole process, so it becomes an
        // ordinary error here.
        result = std::unexpected(MediaError::thread_panicked("media-audio-out"));
    }
    // Released before the closing events, so the backend is gone by the time a receiver sees them.
    // The AudioThread that refers to it has already been destroyed.
    backend.reset();
    if (!result) {
        (void)context.report.try_send(std::unexpected(result.error()));
        (void)context.own_events->send_dropping_oldest(context.events,
                                                       MixerEvent{MixerFailedEvent{result.error()}});
    }
    (void)context.own_events->send_dropping_oldest(context.events, MixerEvent{MixerStoppedEvent{}});
}

}  // namespace qm::media
