#pragma once
// The mixer's handle: each watched stream's tile gets an audio stream of its own, whose Opus packets, volume,
// mute and minimum delay the handle takes and hands to the audio thread (audio_out.hpp) over channels; the
// master volume and the underrun count live in `MixerShared`, read by the audio thread at every step.
//
// Guarantees:
// - Every operation may be called from any thread; none blocks on the audio thread. The tile lock is never
//   held while a decoder is made, and every send under it is non-blocking.
// - A new tile stream starts muted at volume 100 and plays nothing until it is unmuted.
// - When the audio thread has ended, commands and packets are accepted and go nowhere.
// - After `close` (the stop) every tile operation fails with Closed; `set_master_volume` still works.
//
// Errors (`MediaError`): Closed, then UnknownTile; `add_tile_stream`: InvalidConfig "tile already added" or
// "too many tiles" (16 at most), CodecError "opus decoder setup", QueueFull when 64 commands wait;
// `remove_tile_stream`: QueueFull likewise; `push_packet`: InvalidConfig "audio packet size" (current 1 to
// 500 bytes, previous at most 500), QueueFull when 64 packets wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "media/encoder/shared_bytes.hpp"
#include "media/error.hpp"
#include "media/playback/layout.hpp"
#include "media/playback/playout.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

inline constexpr std::size_t kMixerCommandCapacity = 64;
inline constexpr std::size_t kMixerPacketCapacity = 64;
inline constexpr std::size_t kMixerEventCapacity = 16;
inline constexpr std::size_t kMixerMaxTiles = 16;

struct MixerShared {
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint8_t> master_volume{100};
};

// One 10 ms frame of a tile's sound.
struct MixerPacket {
    SharedBytes current;   // 1 to 500 bytes
    SharedBytes previous;  // the frame before, 0 to 500 bytes
    std::uint64_t pts_us{0};
    std::uint32_t seq{0};
};
// On a tile's channel a packet travels with its arrival on the mixer's clock.
struct ArrivedPacket {
    MixerPacket packet;
    std::uint64_t arrival_us{0};
};

struct MixerAddCommand {
    TileId tile{0};
    rt::ThreadReceiver<ArrivedPacket> packets;
    std::shared_ptr<TileAudioShared> shared;
    std::unique_ptr<TilePlayout> playout;
};
struct MixerRemoveCommand {
    TileId tile{0};
};
using MixerCommand = std::variant<MixerAddCommand, MixerRemoveCommand>;

struct MixerFailedEvent {
    MediaError error;
    friend bool operator==(const MixerFailedEvent&, const MixerFailedEvent&) = default;
};
struct DeviceChangedEvent {
    friend bool operator==(const DeviceChangedEvent&, const DeviceChangedEvent&) = default;
};
struct MixerStoppedEvent {
    friend bool operator==(const MixerStoppedEvent&, const MixerStoppedEvent&) = default;
};
using MixerEvent = std::variant<MixerFailedEvent, DeviceChangedEvent, MixerStoppedEvent>;

struct TileAudioStats {
    std::uint64_t packets_accepted{0};
    std::uint64_t redundant{0};
    std::uint64_t concealed{0};
    std::uint64_t underruns{0};  // since the tile was added
    std::uint32_t delay_us{0};
    friend bool operator==(const TileAudioStats&, const TileAudioStats&) = default;
};

using PlayoutFactory = std::function<std::expected<std::unique_ptr<TilePlayout>, MediaError>()>;

class MixerControl {
  public:
    // `now` reads the monotonic clock; times are microseconds since `epoch`.
    MixerControl(rt::ThreadSender<MixerCommand> commands, std::shared_ptr<MixerShared> shared,
                 rt::Instant epoch, PlayoutFactory playouts = {}, std::function<rt::Instant()> now = {});

    std::expected<void, MediaError> add_tile_stream(TileId tile);
    std::expected<void, MediaError> remove_tile_stream(TileId tile);
    std::expected<void, MediaError> push_packet(TileId tile, MixerPacket packet);
    std::expected<void, MediaError> set_tile_volume(TileId tile, std::uint8_t percent);
    std::expected<void, MediaError> set_tile_muted(TileId tile, bool muted);
    void set_master_volume(std::uint8_t percent);
    std::expected<void, MediaError> set_tile_min_delay(TileId tile, std::uint32_t us);
    std::expected<TileAudioStats, MediaError> tile_stats(TileId tile) const;
    // Closes the handle once: the tiles' channels and records go.
    void close();

    const std::shared_ptr<MixerShared>& shared() const noexcept { return shared_; }

  private:
    struct Entry {
        rt::ThreadSender<ArrivedPacket> packets;
        std::shared_ptr<TileAudioShared> shared;
    };
    std::expected<void, MediaError> check_room(TileId tile) const;  // under the lock
    std::expected<void, MediaError> send_command(MixerCommand command);
    template <class F>
    std::expected<void, MediaError> with_tile(TileId tile, F&& f);

    rt::ThreadSender<MixerCommand> commands_;
    std::shared_ptr<MixerShared> shared_;
    rt::Instant epoch_;
    PlayoutFactory playouts_;
    std::function<rt::Instant()> now_;
    mutable std::mutex mutex_;
    std::map<TileId, Entry> tiles_;
    bool closed_{false};
};

}  // namespace qm::media
