#pragma once
// The audio thread `media-audio-out`: it opens the default output, and whenever the device wants data it
// takes the mixer's queued commands, lets every tile's playout add its sound into the device's buffer,
// applies the master volume and the peak limiter and hands the buffer over. It follows changes of the
// default device and re-opens the output after a device failure (5 attempts, 500 ms apart).
//
// Guarantees:
// - The start-up result is reported once: after the first open, or with the error that ended the thread.
// - Every end sends `Stopped` last, after `Failed` when the thread ends with an error; both push the
//   oldest event out of a full queue. `DeviceChanged` follows every re-open and is dropped when full.
// - The stop event wins over a render and a device change signalled at the same time.
// - The render step allocates nothing; a tile whose playout throws falls silent, the others go on.
//
// Errors that end the thread: the first open's error; AudioDeviceUnavailable after 5 failed re-opens;
// Hresult "WaitForMultipleObjects" when the wait fails; ThreadPanicked "media-audio-out".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "media/error.hpp"
#include "media/playback/mix_gain.hpp"
#include "media/playback/player_threads.hpp"

namespace qm::media {

// One open output device.
class RenderDevice {
  public:
    virtual ~RenderDevice() = default;
    // Frames still queued in the device.
    virtual std::expected<std::uint32_t, MediaError> padding() = 0;
    virtual std::uint32_t buffer_frames() const = 0;
    // A buffer of `frames` stereo frames (2 × frames floats) to fill; it may be empty or misaligned, which
    // the step answers with silence.
    virtual std::expected<std::span<float>, MediaError> get_buffer(std::uint32_t frames) = 0;
    // Hands the buffer of the last `get_buffer` over, as silence when `silent`.
    virtual std::expected<void, MediaError> release_buffer(std::uint32_t frames, bool silent) = 0;
    // The device's position: frames played since it was opened.
    virtual std::expected<std::uint64_t, MediaError> position_frames() = 0;
    virtual std::uint32_t period_frames() const = 0;
    virtual bool low_latency() const = 0;
    // Starts playback once the first buffer is in. Errors: the device's.
    virtual std::expected<void, MediaError> start() = 0;
};

enum class OutputWake : std::uint8_t { Stop, Render, DeviceChanged, Timeout };

// The platform's side of the thread: opening the default device and waiting for the next thing to do.
class OutputBackend {
  public:
    virtual ~OutputBackend() = default;
    // Errors: AudioDeviceUnavailable (no server, no default sink), Hresult of the failing step.
    virtual std::expected<std::unique_ptr<RenderDevice>, MediaError> open_default() = 0;
    // Waits at most `limit` for the stop event, the device's wish for data or a default-device change.
    // Errors: Hresult "WaitForMultipleObjects" when the wait itself fails.
    virtual std::expected<OutputWake, MediaError> wait(RenderDevice* device, rt::Duration limit) = 0;
    // Closes the device (nothing is waited for on it afterwards).
    virtual void close(std::unique_ptr<RenderDevice> device) = 0;
};

struct AudioTile {
    TileId tile{0};
    rt::ThreadReceiver<ArrivedPacket> packets;
    std::shared_ptr<TileAudioShared> shared;
    std::unique_ptr<TilePlayout> playout;  // none after a breakdown
};

// What the render step works on; owned by the audio thread.
class MixState {
  public:
    MixState(rt::ThreadReceiver<MixerCommand> commands, std::shared_ptr<MixerShared> shared);

    // One render step on `device` at `now_us` (the buffer's first frame). Errors: the device's.
    std::expected<void, MediaError> render(RenderDevice& device, bool& primed, std::uint64_t now_us,
                                           RenderStats& stats, std::uint64_t base_frames);
    // Takes the queued commands: adds append, removes move the last tile into the removed one's place.
    void take_commands();
    // Mixes `frames` frames into `buffer` (zeroed first): every tile, then master volume and limiter.
    void mix(std::span<float> buffer, std::uint32_t frames, std::uint64_t now_us);

    const std::vector<AudioTile>& tiles() const { return tiles_; }
    const MasterGain& master() const { return master_; }
    const PeakLimiter& limiter() const { return limiter_; }

  private:
    rt::ThreadReceiver<MixerCommand> commands_;
    std::vector<AudioTile> tiles_;
    std::shared_ptr<MixerShared> shared_;
    MasterGain master_;
    PeakLimiter limiter_;
};

struct AudioOutputTiming {
    rt::Duration loop_wait{std::chrono::milliseconds(200)};
    rt::Duration reopen_gap{std::chrono::milliseconds(500)};
    int reopen_attempts{5};
};

// The thread body, over `backend`.
void audio_output_main(AudioOutputContext context, std::unique_ptr<OutputBackend> backend,
                       AudioOutputTiming timing = {});

}  // namespace qm::media
