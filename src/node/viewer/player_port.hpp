#pragma once
// The player as the viewer uses it: the stage's and the mixer's operations on tiles, the events they report,
// and the held player with its event queues and the stop that a blocking job runs.
//
// Guarantees: every operation may be called from the engine thread; the implementation hands the work to the
// player's own threads and never blocks on them for long. Operations whose answers the viewer ignores return
// nothing. Without a mixer the mixer operations do nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media/encoder/shared_bytes.hpp"
#include "media/error.hpp"
#include "media/playback/tile_stats.hpp"
#include "node/forwarder.hpp"
#include "node/viewer/slot_table.hpp"
#include "rt/channel.hpp"

namespace qm::node::viewer {

using TileId = std::uint32_t;

// What the stage is asked to add.
struct TileSpec {
    std::string caption;
    std::uint64_t fingerprint{0};
    std::uint16_t width{0};
    std::uint16_t height{0};
    std::uint16_t frame_rate{0};
    std::uint8_t codec{0};
    std::uint8_t profile{0};
    std::uint8_t level{0};
    friend bool operator==(const TileSpec&, const TileSpec&) = default;
};

struct StagePlacement {
    float x{0};
    float y{0};
    float w{0};
    float h{0};
    TileId tile{0};
    std::uint8_t z{0};
    std::uint8_t visible{0};
    friend bool operator==(const StagePlacement&, const StagePlacement&) = default;
};

// (presented, present dropped, dropped; decode p95, present p95, buffer) of one tile.
struct TileNumbers {
    std::array<std::uint64_t, 3> counters{};
    std::array<std::uint32_t, 3> durations_us{};
};

// Tile event codes above the media error kinds.
inline constexpr std::uint32_t kTileClosedCode = 18;
inline constexpr std::uint32_t kTileKeyFrameCode = 19;

namespace stage_event {
struct Tile {
    TileId tile{0};
    std::uint32_t code{0};    // below 18: a media error kind
    std::uint32_t weight{1};  // for a key-frame request: the frames the decoder dropped (at least 1)
};
struct WindowClosed {};
struct KeyFramesForAll {};  // the playback device was reset
struct Layout {
    std::vector<StagePlacement> placements;
};
struct Focus {
    std::optional<TileId> tile;
};
struct CaptionsUnavailable {};
struct Other {};
}  // namespace stage_event

using StageNotice = std::variant<stage_event::Tile, stage_event::WindowClosed, stage_event::KeyFramesForAll,
                                 stage_event::Layout, stage_event::Focus, stage_event::CaptionsUnavailable,
                                 stage_event::Other>;

// One verified audio packet for a tile's sound: its Opus frame, the previous one when it is to be handed
// along (else empty), its presentation time and sequence number. The frames are copied once out of the
// datagram into the mixer's shared buffers, which the mixer takes as they are.
struct AudioUnit {
    media::SharedBytes current;
    media::SharedBytes previous;
    std::uint64_t pts_us{0};
    std::uint32_t seq{0};
};

// The bytes in a new shared buffer.
media::SharedBytes shared_bytes_of(std::span<const std::uint8_t> bytes);

struct MixerNotice {
    std::optional<media::MediaError> failure;
};

class PlayerControl {
  public:
    virtual ~PlayerControl() = default;

    virtual std::expected<TileId, media::MediaError> add_tile(const TileSpec& description) = 0;
    virtual void remove_tile(TileId tile) = 0;
    virtual std::expected<void, media::MediaError> set_layout(std::span<const StagePlacement> placements) = 0;
    virtual void focus_tile(std::optional<TileId> tile) = 0;
    virtual void pop_out_tile(TileId tile) = 0;
    virtual void pop_in_tile(TileId tile) = 0;
    virtual std::expected<TileNumbers, media::MediaError> tile_numbers(TileId tile) = 0;
    virtual void set_tile_overlay(TileId tile, const media::TileStats& overlay) = 0;
    // For the watch tasks: one released frame into the tile's decoder queue.
    virtual SubmitAnswer submit_access_unit(TileId tile, ReleasedAccessUnit unit) = 0;

    virtual bool has_mixer() const = 0;
    virtual void add_tile_stream(TileId tile) = 0;
    virtual void remove_tile_stream(TileId tile) = 0;
    virtual void set_stream_volume(TileId tile, std::uint8_t percent) = 0;
    virtual void set_stream_muted(TileId tile, bool muted) = 0;
    virtual void set_audio_delay(TileId tile, std::uint32_t delay_us) = 0;
    // For the watch tasks: one audio packet into the tile's sound; the answer is not used.
    virtual void push_audio_packet(TileId /*tile*/, AudioUnit /*unit*/) {}
};

// A started player as the viewer holds it.
struct HeldPlayer {
    std::shared_ptr<PlayerControl> control;
    std::optional<rt::Receiver<StageNotice>> stage_events;  // cleared once closed
    std::optional<rt::Receiver<MixerNotice>> mixer_events;
    // Blocking: closes the stage and waits for its window, stops the mixer and the forwarder threads.
    std::function<void()> stop;
    // The stage's presenter mode (smooth or immediate) for the whole stage; no page command switches it, the
    // glass-to-glass benchmark does. Empty for players without one.
    std::function<void(bool smooth)> set_smooth;
    bool captions_unavailable{false};
};

// What a player start gives: the player, or the failure that kept the stage from starting; beside a
// started player, the failure of the audio output (the player then has no mixer).
struct PlayerStartOutcome {
    std::expected<HeldPlayer, media::MediaError> player;
    std::optional<media::MediaError> audio_failure;
    // Objects a failed start left behind, stopped by a stop job.
    std::function<void()> leftovers;
};

// Runs on a blocking thread.
using PlayerStarter = std::function<PlayerStartOutcome()>;

}  // namespace qm::node::viewer
