/*
 * Keeps the tile table and carries each change of it to the presenter as commands and to the
 * engine as events. The changing operations check and edit the table under the lock, release it,
 * and then send. Access units bypass the commands: add_tile puts the sending end of a queue in the
 * table and passes the receiving end to the presenter, so submit_access_unit pushes straight to
 * the decoding side. The counters in a tile's shared record are atomics, written without the table
 * lock. Closing empties the table and the sink, so late callers find the closed flag or no sink.
 */
#include "media/playback/stage.hpp"

#include <limits>

#include "media/playback/event_delivery.hpp"

namespace qm::media {

std::uint8_t tile_event_kind(const TileEvent& event) {
    // One overload for each alternative of the variant, so a new event type without a number here
    // does not compile.
    struct Kind {
        std::uint8_t operator()(const MediaError& error) const { return error.kind_byte(); }
        std::uint8_t operator()(const TileEnded&) const { return 18; }
        std::uint8_t operator()(const TileDropped&) const { return 19; }
        std::uint8_t operator()(const TileSolo&) const { return 20; }
        std::uint8_t operator()(const TileFirstPicture&) const { return 21; }
    };
    return std::visit(Kind{}, event);
}

namespace {

// Compares before adding, because a wrapped sum would make a heavily loaded stage look almost idle
// to the admission check.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// The automatic grid over the tiles of the table; replaces the layout and forgets the saved one.
std::expected<void, MediaError> install_grid(StageTable& table) {
    // Call with the exclusive lock held. The map yields identifiers in ascending order, so the
    // grid gets the tiles in the order they were added. The layouts are touched only after the
    // grid succeeds, so an error leaves both as they were.
    std::vector<TileId> ids;
    ids.reserve(table.tiles.size());
    for (const auto& [id, tile] : table.tiles) ids.push_back(id);
    auto grid = grid_layout(ids);
    if (!grid) return std::unexpected(to_media_error(grid.error()));
    table.layout = std::move(*grid);
    table.saved_layout.reset();
    return {};
}

}  // namespace

StageShared::StageShared(rt::ThreadChannelEnds<StageEvent> events, rt::ThreadSender<StageCommand> commands,
                         std::shared_ptr<WakeRecord> wake)
    : sink_(std::move(events.sender)),
      own_end_(std::move(events.receiver)),
      commands_(std::move(commands)),
      wake_(std::move(wake)) {}

std::expected<TileId, MediaError> StageShared::add_tile(const TileSpec& description) {
    // The queue and the shared record are made before the lock is taken, which keeps these
    // allocations out of the time other threads wait.
    auto [unit_tx, unit_rx] = rt::thread_channel<AccessUnit>(kAccessUnitQueueCapacity);
    auto shared = std::make_shared<TileVideoShared>();
    auto units = std::make_shared<rt::ThreadReceiver<AccessUnit>>(std::move(unit_rx));
    TileId id = 0;
    {
        std::unique_lock lock(lock_);
        if (table_.closed) return std::unexpected(MediaError::closed());
        std::uint64_t pixel_rate = 0;
        for (const auto& [tile_id, tile] : table_.tiles)
            pixel_rate = saturating_sum(pixel_rate, tile_pixel_rate(tile.description));
        if (auto admitted = check_new_tile(description, table_.tiles.size(), pixel_rate, table_.next_tile_id);
            !admitted) {
            return std::unexpected(admitted.error());
        }
        id = table_.next_tile_id;
        // The tile must be in the table before the grid is built, since the grid is made from the
        // table. If that fails the entry is erased again, and the identifier was not yet advanced,
        // so the table ends as it began.
        auto inserted =
            table_.tiles.emplace(id, StageTile{std::move(unit_tx), TileStats{}, shared, description}).first;
        if (auto grid = install_grid(table_); !grid) {
            table_.tiles.erase(inserted);
            return std::unexpected(grid.error());
        }
        ++table_.next_tile_id;
    }
    // The presenter learns of the tile before this call's layout, which already names it.
    send_command(AddTileCommand{id, description, std::move(units), std::move(shared)});
    publish_layout();
    return id;
}

std::expected<void, MediaError> StageShared::remove_tile(TileId tile) {
    std::optional<StageTile> removed;
    {
        std::unique_lock lock(lock_);
        if (table_.closed) return std::unexpected(MediaError::closed());
        auto found = table_.tiles.find(tile);
        if (found == table_.tiles.end()) return std::unexpected(MediaError::unknown_tile());
        // Moved out of the table so that the record outlives the lock: its shared part is still
        // needed for the Ended event below.
        removed.emplace(std::move(found->second));
        table_.tiles.erase(found);
        // Focus and solo must not go on naming a tile that has left the table. Solo becomes
        // TileGone, not None, so that the loss of its tile can still be told from no solo at all.
        if (table_.focused == tile) table_.focused.reset();
        if (table_.solo.kind == SoloKind::Tile && table_.solo.tile == tile)
            table_.solo = SoloState{SoloKind::TileGone, 0};
        if (auto grid = install_grid(table_); !grid) return std::unexpected(grid.error());
    }
    send_command(RemoveTileCommand{tile});
    publish_layout();
    send_ended(tile, *removed->shared);
    return {};  // the record goes here, closing the tile's queue
}

std::expected<void, MediaError> StageShared::submit_access_unit(TileId tile, AccessUnit unit) {
    // The read lock lets submitters run side by side, while removal, which needs the exclusive
    // lock, cannot destroy the record during the push.
    std::shared_lock lock(lock_);
    if (table_.closed) return std::unexpected(MediaError::closed());
    auto found = table_.tiles.find(tile);
    if (found == table_.tiles.end()) return std::unexpected(MediaError::unknown_tile());
    StageTile& record = found->second;
    auto sent = record.units.try_send(std::move(unit));
    if (sent) {
        record.shared->queued.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    // The rejected unit is gone, leaving a gap in the stream, so besides the count a resync is
    // requested through the shared record. The caller sees QueueFull and the tile stays usable.
    if (sent.error().error == rt::RtError::Full) {
        record.shared->queue_full.fetch_add(1, std::memory_order_relaxed);
        record.shared->resync_requested.store(true, std::memory_order_release);
        return std::unexpected(MediaError::queue_full());
    }
    return {};  // the decoder has ended: the unit goes nowhere
}

std::expected<void, MediaError> StageShared::set_layout(std::vector<LayoutEntry> placements) {
    {
        std::unique_lock lock(lock_);
        if (table_.closed) return std::unexpected(MediaError::closed());
        // All entries are checked before anything is replaced, so one unknown tile leaves the old
        // layout whole. An empty list passes and clears the layout.
        for (const auto& entry : placements) {
            if (!table_.tiles.contains(entry.tile)) return std::unexpected(MediaError::unknown_tile());
        }
        table_.layout = std::move(placements);
        table_.saved_layout.reset();
    }
    publish_layout();
    return {};
}

std::vector<LayoutEntry> StageShared::layout() const {
    std::shared_lock lock(lock_);
    return table_.layout;
}

std::expected<void, MediaError> StageShared::focus_tile(std::optional<TileId> tile) {
    std::unique_lock lock(lock_);
    if (table_.closed) return std::unexpected(MediaError::closed());
    if (tile && !table_.tiles.contains(*tile)) return std::unexpected(MediaError::unknown_tile());
    // An empty optional clears the focus. Only the table changes here: no command or event goes
    // out.
    table_.focused = tile;
    return {};
}

std::expected<void, MediaError> StageShared::pop_out_tile(TileId tile) const {
    std::shared_lock lock(lock_);
    if (table_.closed) return std::unexpected(MediaError::closed());
    if (!table_.tiles.contains(tile)) return std::unexpected(MediaError::unknown_tile());
    // Reached only for a known tile on an open stage, so callers get the more specific errors
    // first.
    return std::unexpected(MediaError::not_supported("pop-out windows come in Phase 2"));
}

std::expected<void, MediaError> StageShared::pop_in_tile(TileId tile) const {
    std::shared_lock lock(lock_);
    if (table_.closed) return std::unexpected(MediaError::closed());
    if (!table_.tiles.contains(tile)) return std::unexpected(MediaError::unknown_tile());
    // No tile can be popped out, so a known tile is already in the stage and there is nothing to
    // do.
    return {};
}

std::expected<void, MediaError> StageShared::set_numbered_captions() const {
    return std::unexpected(MediaError::not_supported("numbered tile captions"));
}

void StageShared::set_smooth(bool smooth) {
    {
        // Only the closed flag is read, so a shared lock is enough. The mode itself is not stored
        // in the table.
        std::shared_lock lock(lock_);
        if (table_.closed) return;
    }
    send_command(SetSmoothCommand{smooth});
}

std::expected<void, MediaError> StageShared::update_tile_stats(TileId tile, const TileStats& stats) {
    {
        std::unique_lock lock(lock_);
        if (table_.closed) return std::unexpected(MediaError::closed());
        auto found = table_.tiles.find(tile);
        if (found == table_.tiles.end()) return std::unexpected(MediaError::unknown_tile());
        found->second.stats = stats;
    }
    send_command(UpdateStatsCommand{stats, tile});
    return {};
}

std::expected<TileVideoStats, MediaError> StageShared::video_stats(TileId tile) const {
    std::shared_lock lock(lock_);
    if (table_.closed) return std::unexpected(MediaError::closed());
    auto found = table_.tiles.find(tile);
    if (found == table_.tiles.end()) return std::unexpected(MediaError::unknown_tile());
    const TileVideoShared& s = *found->second.shared;
    constexpr auto r = std::memory_order_relaxed;
    // The values are loaded one by one while other threads may be counting, so together they are
    // not one instant's snapshot. They are matched to the fields by position and must follow the
    // order in TileVideoStats.
    return TileVideoStats{s.queued.load(r),        s.queue_full.load(r),     s.rejected.load(r),
                          s.dropped.load(r),       s.presented.load(r),      s.present_dropped.load(r),
                          s.decode_p95_us.load(r), s.present_p95_us.load(r), s.buffer_us.load(r)};
}

std::expected<TileNumbers, MediaError> StageShared::tile_numbers(TileId tile) const {
    auto stats = video_stats(tile);
    if (!stats) return std::unexpected(stats.error());
    // Here present_dropped comes before dropped, the reverse of TileVideoStats. Both have the same
    // type, so a swap would compile unnoticed.
    return TileNumbers{stats->presented,     stats->present_dropped, stats->dropped,
                       stats->decode_p95_us, stats->present_p95_us,  stats->buffer_us};
}

rt::ThreadReceiver<StageEvent> StageShared::subscribe() {
    std::lock_guard lock(sink_mutex_);
    if (own_end_) {
        auto events = std::move(*own_end_);
        // Moving from the optional leaves it engaged, so it must be reset, or the next call would
        // hand out the moved-from end. From now on the stage has no receiving end with which to
        // remove old events.
        own_end_.reset();
        return events;
    }
    auto [tx, rx] = rt::thread_channel<StageEvent>(kStageEventCapacity);
    return std::move(rx);  // its only sender goes here: the end reports the queue's end
}

void StageShared::close_stage(std::optional<MediaError> reason) {
    std::map<TileId, StageTile> tiles;
    {
        std::unique_lock lock(lock_);
        if (table_.closed) return;
        // Set under the same exclusive lock as the check above, so of several callers at once just
        // one goes on.
        table_.closed = true;
        table_.focused.reset();
        table_.saved_layout.reset();
        table_.layout.clear();
        // Swapping the tiles into a local map lets the events go out, and the records be
        // destroyed, without the lock.
        tiles.swap(table_.tiles);
    }
    for (auto& [id, tile] : tiles) {
        // The failure must go first, because send_ended sets the flag that makes send_tile_event
        // drop whatever follows.
        if (reason) send_tile_event(id, *tile.shared, *reason);
        send_ended(id, *tile.shared);
    }
    // Destroys the sending ends of the access-unit queues before the stage's own Closed event goes
    // out.
    tiles.clear();
    std::optional<rt::ThreadSender<StageEvent>> sink;
    {
        std::lock_guard lock(sink_mutex_);
        // Taking the sink out under its mutex makes Closed the last event: a sender that gets the
        // mutex afterwards finds no sink and its event is discarded.
        sink.swap(sink_);
        if (sink) {
            (void)send_dropping_oldest(*sink, own_end_ ? &*own_end_ : nullptr,
                                       StageEvent{StageClosedEvent{}});
        }
    }
    sink.reset();
    send_command(ShutdownCommand{});
}

bool StageShared::closed() const {
    std::shared_lock lock(lock_);
    return table_.closed;
}

void StageShared::send_event(StageEvent event) {
    std::lock_guard lock(sink_mutex_);
    if (sink_) (void)send_or_drop(*sink_, std::move(event));
}

void StageShared::send_dropping_oldest_event(StageEvent event) {
    // The mutex covers own_end_ as well, so subscribe cannot take the receiving end away while an
    // old event is being removed through it.
    std::lock_guard lock(sink_mutex_);
    if (sink_) (void)send_dropping_oldest(*sink_, own_end_ ? &*own_end_ : nullptr, std::move(event));
}

void StageShared::send_ended(TileId tile, TileVideoShared& shared) {
    // The exchange returns the earlier value, so when a removal and a decoder's end meet, only the
    // first sees false and sends.
    if (shared.ended_sent.exchange(true, std::memory_order_acq_rel)) return;
    send_dropping_oldest_event(StageTileEvent{tile, TileEnded{}});
}

void StageShared::send_tile_event(TileId tile, TileVideoShared& shared, TileEvent event) {
    // Ended takes its own path, so that the flag is set and delivery does not give up on a full
    // queue.
    if (std::holds_alternative<TileEnded>(event)) {
        send_ended(tile, shared);
        return;
    }
    if (shared.ended_sent.load(std::memory_order_acquire)) return;
    send_event(StageTileEvent{tile, std::move(event)});
}

void StageShared::send_command(StageCommand command) {
    bool sent = false;
    {
        std::lock_guard lock(command_mutex_);
        sent = commands_.try_send(std::move(command)).has_value();
    }
    // Signalled after the push, so the woken presenter finds the command waiting, and outside the
    // mutex, so the signal does not hold up other senders.
    if (sent && wake_ && wake_->wake) wake_->wake->signal();
}

void StageShared::publish_layout() {
    // Call without lock_ held: layout() takes it again, and a std::shared_mutex may not be locked
    // twice by one thread.
    send_command(SetLayoutCommand{layout()});
    if (window.load(std::memory_order_acquire) != 0) (void)post_window(kTitleRefreshMessage, 0);
}

bool StageShared::post_window(std::uint32_t message, std::uint64_t parameter) {
    std::shared_ptr<WindowPoster> poster;
    {
        std::lock_guard lock(poster_mutex_);
        // The copied pointer keeps the poster alive through the call even if another thread
        // replaces it, and post runs without the mutex.
        poster = poster_;
    }
    return poster && poster->post(message, parameter);
}

void StageShared::set_window_poster(std::shared_ptr<WindowPoster> poster) {
    std::lock_guard lock(poster_mutex_);
    // A null pointer removes the poster, after which post_window returns false.
    poster_ = std::move(poster);
}

}  // namespace qm::media
