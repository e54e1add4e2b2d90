#pragma once
// The stage: one window in which every watched stream is a tile. `StageShared` is the record the engine's
// handle, the window thread and the presenter share; it holds the tile table, the layout, focus and solo
// state under one reader-writer lock, the command queue to the presenter with its wake-up, and the event
// queue to the engine with its sink.
//
// Guarantees:
// - Every operation may be called from any thread. Nothing is sent while the lock is held: commands and
//   events go out after it is released. The event sink has a mutex of its own, taken around one send.
// - Tile identifiers count up from 1 and are never reused; 0 and 0xFFFFFFFF are never handed out.
// - Every command sent wakes the presenter; a command to a presenter that is gone is dropped unwoken.
// - Ordinary events are tried once and dropped when the queue is full. A tile's `Ended` and the stage's
//   `Closed` throw the oldest event out instead (through the stage's own receiving end while it still holds
//   it, at most 17 tries). `Ended` goes out at most once per tile; a tile's later events are dropped.
// - Closing happens once, from any side; afterwards every operation but `layout`, `subscribe`,
//   `set_smooth` (silent) and `set_numbered_captions` fails with Closed.
// - `submit_access_unit` takes the read lock, does one lookup, one non-blocking push and allocates nothing.
//
// Errors (`MediaError`): Closed (checked first), UnknownTile (then the tile), InvalidConfig with the
// admission texts of tile_admission.hpp for `add_tile`, QueueFull for a full access-unit queue,
// NotSupported "pop-out windows come in Phase 2" and "numbered tile captions".

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "media/error.hpp"
#include "media/playback/layout.hpp"
#include "media/playback/tile_admission.hpp"
#include "media/playback/tile_records.hpp"
#include "media/playback/tile_stats.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

inline constexpr std::size_t kStageEventCapacity = 16;
inline constexpr std::size_t kAccessUnitQueueCapacity = 8;
// The window's private messages: the presenter has ended (parameter 1 after a panic), refresh the title.
inline constexpr std::uint32_t kPresenterEndedMessage = 0x8001;
inline constexpr std::uint32_t kTitleRefreshMessage = 0x8002;

// ---- Events to the engine

struct TileEnded {
    friend bool operator==(const TileEnded&, const TileEnded&) = default;
};
struct TileDropped {
    std::uint32_t count{0};  // since the last report; 0 is the first trouble notice
    friend bool operator==(const TileDropped&, const TileDropped&) = default;
};
struct TileSolo {
    bool started{false};
    friend bool operator==(const TileSolo&, const TileSolo&) = default;
};
struct TileFirstPicture {
    friend bool operator==(const TileFirstPicture&, const TileFirstPicture&) = default;
};
// Failed carries the error whose kind byte (0 to 17) is the event's kind.
using TileEvent = std::variant<MediaError, TileEnded, TileDropped, TileSolo, TileFirstPicture>;
// 0..17 for Failed, 18 Ended, 19 Dropped, 20 Solo, 21 FirstPicture.
[[nodiscard]] std::uint8_t tile_event_kind(const TileEvent& event);

struct StageTileEvent {
    TileId tile{0};
    TileEvent event;
    friend bool operator==(const StageTileEvent&, const StageTileEvent&) = default;
};
struct StageClosedEvent {
    friend bool operator==(const StageClosedEvent&, const StageClosedEvent&) = default;
};
struct DeviceResetEvent {
    friend bool operator==(const DeviceResetEvent&, const DeviceResetEvent&) = default;
};
struct LayoutChangedEvent {
    std::vector<LayoutEntry> layout;
    friend bool operator==(const LayoutChangedEvent&, const LayoutChangedEvent&) = default;
};
struct FocusChangedEvent {
    std::optional<TileId> tile;
    friend bool operator==(const FocusChangedEvent&, const FocusChangedEvent&) = default;
};
struct OverlayUnavailableEvent {
    friend bool operator==(const OverlayUnavailableEvent&, const OverlayUnavailableEvent&) = default;
};
using StageEvent = std::variant<StageTileEvent, StageClosedEvent, DeviceResetEvent, LayoutChangedEvent,
                                FocusChangedEvent, OverlayUnavailableEvent>;

// ---- Commands to the presenter

struct AddTileCommand {
    TileId tile{0};
    TileSpec description;
    std::shared_ptr<rt::ThreadReceiver<AccessUnit>> units;  // shared with the tile's later decoders
    std::shared_ptr<TileVideoShared> shared;
};
struct RemoveTileCommand {
    TileId tile{0};
};
struct SetLayoutCommand {
    std::vector<LayoutEntry> layout;
};
struct SetSmoothCommand {
    bool smooth{false};
};
struct ResizeCommand {
    std::uint32_t width{0};
    std::uint32_t height{0};
};
struct UpdateStatsCommand {
    TileStats stats;
    TileId tile{0};
};
struct SetStatsVisibleCommand {
    bool visible{false};
};
struct ShutdownCommand {};
using StageCommand = std::variant<AddTileCommand, RemoveTileCommand, SetLayoutCommand, SetSmoothCommand,
                                  ResizeCommand, UpdateStatsCommand, SetStatsVisibleCommand, ShutdownCommand>;

// ---- The shared record

struct TileVideoStats {
    std::uint64_t queued{0};
    std::uint64_t queue_full{0};
    std::uint64_t rejected{0};
    std::uint64_t dropped{0};
    std::uint64_t presented{0};
    std::uint64_t present_dropped{0};
    std::uint32_t decode_p95_us{0};
    std::uint32_t present_p95_us{0};
    std::uint32_t buffer_us{0};
};

// What the viewer reads of a tile: (presented, present_dropped, dropped; decode_p95_us, present_p95_us,
// buffer_us).
struct TileNumbers {
    std::uint64_t presented{0};
    std::uint64_t present_dropped{0};
    std::uint64_t dropped{0};
    std::uint32_t decode_p95_us{0};
    std::uint32_t present_p95_us{0};
    std::uint32_t buffer_us{0};
    friend bool operator==(const TileNumbers&, const TileNumbers&) = default;
};

enum class SoloKind : std::uint8_t { None, Tile, TileGone };
struct SoloState {
    SoloKind kind{SoloKind::None};
    TileId tile{0};  // kind Tile
};

struct StageTile {
    rt::ThreadSender<AccessUnit> units;
    TileStats stats;
    std::shared_ptr<TileVideoShared> shared;
    TileSpec description;
};

// What the lock guards; the window's handlers change it through `write`.
struct StageTable {
    std::vector<LayoutEntry> layout;
    std::optional<std::vector<LayoutEntry>> saved_layout;  // restored when the solo view ends
    std::optional<TileId> focused;
    SoloState solo;
    std::map<TileId, StageTile> tiles;
    std::uint32_t next_tile_id{1};
    bool closed{false};
};

// How messages reach the stage window from other threads (a client message on X).
class WindowPoster {
  public:
    virtual ~WindowPoster() = default;
    // False when the message could not be posted.
    virtual bool post(std::uint32_t message, std::uint64_t parameter) = 0;
};

class StageShared {
  public:
    // `events` is the event queue of 16 (the stage keeps its receiving end until `subscribe`), `commands` the
    // sending end of the presenter's unbounded queue, `wake` the presenter's wake record.
    StageShared(rt::ThreadChannelEnds<StageEvent> events, rt::ThreadSender<StageCommand> commands,
                std::shared_ptr<WakeRecord> wake);

    // The operations of the stage handle.
    std::expected<TileId, MediaError> add_tile(const TileSpec& description);
    std::expected<void, MediaError> remove_tile(TileId tile);
    std::expected<void, MediaError> submit_access_unit(TileId tile, AccessUnit unit);
    std::expected<void, MediaError> set_layout(std::vector<LayoutEntry> placements);
    std::vector<LayoutEntry> layout() const;
    std::expected<void, MediaError> focus_tile(std::optional<TileId> tile);
    std::expected<void, MediaError> pop_out_tile(TileId tile) const;
    std::expected<void, MediaError> pop_in_tile(TileId tile) const;
    std::expected<void, MediaError> set_numbered_captions() const;
    void set_smooth(bool smooth);
    std::expected<void, MediaError> update_tile_stats(TileId tile, const TileStats& stats);
    std::expected<TileVideoStats, MediaError> video_stats(TileId tile) const;
    std::expected<TileNumbers, MediaError> tile_numbers(TileId tile) const;
    // The event queue's receiving end: the first call takes the one the stage holds, later ones get an end
    // that is already closed.
    rt::ThreadReceiver<StageEvent> subscribe();

    // Closes the stage once (later calls do nothing): every tile gets `Failed` with the reason when there
    // is one, then `Ended`; then `Closed` goes out as the last event and `Shutdown` to the presenter.
    void close_stage(std::optional<MediaError> reason);
    bool closed() const;

    // For the window and the presenter.
    void send_event(StageEvent event);  // ordinary delivery
    // A tile's event from the decoder, the presenter or the window; dropped once the tile has ended.
    void send_tile_event(TileId tile, TileVideoShared& shared, TileEvent event);
    void send_command(StageCommand command);
    // Sends the layout to the presenter and asks the window to refresh its title.
    void publish_layout();
    bool post_window(std::uint32_t message, std::uint64_t parameter);
    void set_window_poster(std::shared_ptr<WindowPoster> poster);

    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(lock_);
        return f(static_cast<const StageTable&>(table_));
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(lock_);
        return f(table_);
    }

    const std::shared_ptr<WakeRecord>& wake() const noexcept { return wake_; }

    std::atomic<std::uint64_t> window{0};  // the window's id, 0 while there is none
    std::atomic<bool> stats_visible{false};
    std::atomic<bool> presenter_finished{false};

  private:
    void send_ended(TileId tile, TileVideoShared& shared);
    void send_dropping_oldest_event(StageEvent event);

    mutable std::shared_mutex lock_;
    StageTable table_;

    std::mutex sink_mutex_;
    std::optional<rt::ThreadSender<StageEvent>> sink_;
    std::optional<rt::ThreadReceiver<StageEvent>> own_end_;

    std::mutex command_mutex_;
    rt::ThreadSender<StageCommand> commands_;
    std::shared_ptr<WakeRecord> wake_;

    std::mutex poster_mutex_;
    std::shared_ptr<WindowPoster> poster_;
};

}  // namespace qm::media
