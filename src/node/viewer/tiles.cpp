/*
 * Turns tile updates, page commands and stage events into calls on the player's control, with the
 * watch record as the link: a record stores its tile, and owner_of leads from a tile back to its
 * record. on_tile_wanted creates a tile and hands it to the watch task, and release_tile takes it
 * off the player again. Volume, focus and pop-out are stored even while a watch has no tile, and
 * on_tile_wanted applies them to the next one. apply_focus_audio runs after a tile is handed over
 * or released and after the focus changes, because audibility depends on both. statistics_tick
 * turns running counters into per-second rates by comparing them with the marks left by the tick
 * before.
 */
#include "node/viewer/tiles.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "node/viewer/commands.hpp"
#include "node/viewer/task.hpp"
#include "proto/ids.hpp"

namespace qm::node::viewer {

namespace {

// The statistics tick's rate, for the counts of one tick as rates per second.
constexpr std::uint64_t kTicksPerSecond = std::chrono::milliseconds(std::chrono::seconds(1)) / kStatisticsPeriod;

// 1 + 2^-20: a placement may overshoot the stage by a rounding error of eight units in the last place.
const float kPlacementLimit = std::bit_cast<float>(std::uint32_t{0x3F800008});

// The rectangle is in fractions of the stage. With x 0.5, a width of 0.5 reaches exactly 1 and
// passes, 0.6 reaches 1.1 and fails, and 0 fails because a tile needs an area.
bool valid_rect(const NormRectDto& r) {
    for (float v : {r.x, r.y, r.w, r.h}) {
        if (!std::isfinite(v)) return false;
    }
    return r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= kPlacementLimit &&
           r.y + r.h <= kPlacementLimit;
}

// The sum is formed in 64 bits and then capped, so 4294967295 plus 1 stays 4294967295 instead of
// wrapping to 0. The caller must keep the sum itself within 64 bits.
std::uint32_t saturating_add32(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(a + b, std::numeric_limits<std::uint32_t>::max()));
}

// A record without a tile never matches, because an empty optional is unequal to any tile. The
// result is null when the tile has no owner, for instance when an event arrives after its release.
// The pointer leads into the watch table and does not survive a removal from it.
WatchRecord* owner_of(ViewerState& state, TileId tile) {
    for (auto& record : state.watches) {
        if (record.tile == tile) return &record;
    }
    return nullptr;
}

std::optional<std::uint32_t> optional_stat(std::uint32_t value) {
    if (value == WatchLinkStats::kNoValue) return std::nullopt;
    return value;
}

}  // namespace

// The caller first clears the tile from its record or takes the record out of the table. Otherwise
// the focus rule below would still count the tile and set the mute of a stream that was just
// removed.
void release_tile(ViewerState& state, TileId tile) {
    if (state.player) {
        state.player->control->remove_tile(tile);
        state.player->control->remove_tile_stream(tile);
    }
    apply_focus_audio(state);
}

void apply_focus_audio(ViewerState& state) {
    std::vector<WatchRecord*> with_tiles;
    for (auto& record : state.watches) {
        if (record.tile) with_tiles.push_back(&record);
    }
    for (WatchRecord* record : with_tiles) {
        // A lone tile is audible whatever the focus is; among several, only the focused one is.
        // With tiles A and B and the focus on A, B is muted; once A's tile is released, B is
        // heard. With two tiles and no focus, both are muted.
        const bool audible = with_tiles.size() == 1 || (state.focus && record->id() == *state.focus);
        if (state.player) state.player->control->set_stream_muted(*record->tile, !audible);
        // This replaces whatever set_tile_muted stored, so a choice made there lasts only until
        // the rule next runs. Watches without a tile keep their value.
        record->summary.muted = !audible;
    }
    for (auto& record : state.watches) record.summary.focused = state.focus && record.id() == *state.focus;
}

CommandResult set_layout(ViewerState& state, const LayoutDto& layout) {
    // Checked first, which also bounds the pairwise search for duplicates below. All checks come
    // before the player is called, so a refused layout leaves the stage as it was.
    if (layout.tiles.size() > kMaxTilePlacements) return std::unexpected(NodeErrorKind::InvalidLayout);
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
        for (std::size_t j = i + 1; j < layout.tiles.size(); ++j) {
            if (layout.tiles[i].watch_id == layout.tiles[j].watch_id)
                return std::unexpected(NodeErrorKind::InvalidLayout);
        }
    }
    std::vector<StagePlacement> placements;
    for (const auto& p : layout.tiles) {
        WatchRecord* record = state.find(p.watch_id.text);
        // A known watch that has no tile yet is refused in the same way as an unknown id.
        if (!record || !record->tile) return std::unexpected(NodeErrorKind::UnknownWatch);
        if (!valid_rect(p.rect)) return std::unexpected(NodeErrorKind::InvalidLayout);
        placements.push_back(StagePlacement{p.rect.x, p.rect.y, p.rect.w, p.rect.h, *record->tile, p.z,
                                            static_cast<std::uint8_t>(p.visible ? 1 : 0)});
    }
    // One tile per watch, so the tiles are distinct whenever the watches are.
    if (!state.player) return {};
    if (auto shown = state.player->control->set_layout(placements); !shown) {
        return std::unexpected(node_error_kind_for(shown.error()));
    }
    return {};
}

CommandResult set_tile_volume(ViewerState& state, const WatchId& id, std::uint8_t percent) {
    // A value above 100 is lowered, not refused: 150 is stored and applied as 100.
    percent = std::min<std::uint8_t>(percent, 100);
    WatchRecord* record = state.find(id.text);
    if (!record) return std::unexpected(NodeErrorKind::UnknownWatch);
    // Stored even without a tile, as on_tile_wanted reads it when it sets up the stream.
    record->summary.volume = percent;
    if (record->tile && state.player) state.player->control->set_stream_volume(*record->tile, percent);
    state.emit_watching();
    return {};
}

CommandResult set_tile_muted(ViewerState& state, const WatchId& id, bool muted) {
    WatchRecord* record = state.find(id.text);
    if (!record) return std::unexpected(NodeErrorKind::UnknownWatch);
    // Sets this one stream directly, without regard to the focus, so a tile out of focus can be
    // made audible until apply_focus_audio runs again.
    record->summary.muted = muted;
    if (record->tile && state.player) state.player->control->set_stream_muted(*record->tile, muted);
    state.emit_watching();
    return {};
}

CommandResult focus_tile(ViewerState& state, const std::optional<WatchId>& id) {
    if (id) {
        WatchRecord* record = state.find(id->text);
        if (!record) return std::unexpected(NodeErrorKind::UnknownWatch);
        state.focus = id->text;
        // A watch without a tile can hold the focus. The player then receives an empty value, and
        // on_tile_wanted focuses the tile once it exists.
        if (state.player) state.player->control->focus_tile(record->tile);
    } else {
        state.focus.reset();
        if (state.player) state.player->control->focus_tile(std::nullopt);
    }
    apply_focus_audio(state);
    state.emit_watching();
    return {};
}

CommandResult pop_tile(ViewerState& state, const WatchId& id, bool out) {
    WatchRecord* record = state.find(id.text);
    if (!record) return std::unexpected(NodeErrorKind::UnknownWatch);
    record->summary.popped_out = out;
    if (record->tile && state.player) {
        if (out) {
            state.player->control->pop_out_tile(*record->tile);
        } else {
            state.player->control->pop_in_tile(*record->tile);
        }
    }
    state.emit_watching();
    return {};
}

void on_tile_wanted(ViewerState& state, const update::TileWanted& wanted) {
    // The request waited in a queue, so the player or the watch may be gone by now. Nothing is
    // created then.
    if (!state.player) {
        state.emit_watching();
        return;
    }
    WatchRecord* record = state.find(wanted.watch_id);
    if (!record) {
        state.emit_watching();
        return;
    }
    // The record gives up its old tile before anything can fail, so the early return below cannot
    // leave it naming a removed tile.
    const std::optional<TileId> previous = std::exchange(record->tile, std::nullopt);
    PlayerControl& player = *state.player->control;
    if (previous) {
        player.remove_tile(*previous);
        player.remove_tile_stream(*previous);
    }
    const TileSpec description{record->ticket.name.value_or("Streamer"),
                        proto::key_fingerprint(record->ticket.peer_id),
                        wanted.format.width,
                        wanted.format.height,
                        wanted.format.frame_rate,
                        wanted.format.codec,
                        wanted.format.profile,
                        wanted.format.level};
    auto added = player.add_tile(description);
    if (!added) {
        state.fail_watch(wanted.watch_id, added.error().kind);
        state.emit_watching();
        return;
    }
    record->tile = *added;
    // Kept so that on_tile_released can tell this attachment from an earlier one.
    record->attach_id = wanted.attach_id;
    record->tile_format = wanted.format;
    // A new tile starts a new count of presented frames. With an old mark of 900 and a first
    // reading of 12, the next tick would see a step of 0 instead of 12.
    record->last_presented = 0;
    player.add_tile_stream(*added);
    player.set_stream_volume(*added, record->summary.volume);
    if (record->summary.popped_out) player.pop_out_tile(*added);

    bool handed = false;
    // The tile is of use only if the watch task learns its id. A missing handle and a command that
    // was not queued are both treated as a failure of the watch, reported as QueueFull.
    if (record->handle) {
        const auto sent = try_send_watch_command(record->handle->commands,
                                                 WatchCommand{kTileAssignedTag, *added, wanted.attach_id});
        handed = sent.outcome == WatchSendOutcome::Queued;
    }
    if (handed) {
        if (state.focus == record->id()) player.focus_tile(*added);
        remember_streamer(state, *record);
        // Runs now that the record holds the new tile. A second tile ends the first one's lone
        // status, so the first is muted unless it has the focus.
        apply_focus_audio(state);
    } else {
        state.fail_watch(wanted.watch_id, media::MediaErrorKind::QueueFull);
    }
    state.emit_watching();
}

void on_tile_released(ViewerState& state, const update::TileReleased& released) {
    for (auto& record : state.watches) {
        // The attachment must match as well as the watch. If the watch has already moved from
        // attachment 4 to 5, a late release for 4 leaves the new tile alone.
        if (record.id() == released.watch_id && record.attach_id == released.attach_id && record.tile) {
            const TileId tile = *record.tile;
            record.tile.reset();
            release_tile(state, tile);
            break;
        }
    }
    state.emit_watching();
}

void on_stage_event(ViewerState& state, const StageNotice& notice) {
    if (const auto* tile = std::get_if<stage_event::Tile>(&notice)) {
        WatchRecord* record = owner_of(state, tile->tile);
        if (!record) return;
        // Codes below kTileClosedCode are media error kinds and are cast directly, so the values
        // of that enum must stay below it.
        if (tile->code < kTileClosedCode) {
            state.fail_watch(record->id(), static_cast<media::MediaErrorKind>(tile->code));
        } else if (tile->code == kTileClosedCode) {
            // Copied first, because removing the watch can destroy the record that holds the id.
            const std::string id = record->id();
            (void)remove_watch(state, id);
        } else if (tile->code == kTileKeyFrameCode && record->handle) {
            (void)try_send_watch_command(
                record->handle->commands,
                WatchCommand{kKeyFrameWantedTag, std::max<std::uint32_t>(tile->weight, 1), 0});
        }
        return;
    }
    if (std::holds_alternative<stage_event::WindowClosed>(notice)) {
        leave_all(state);
        return;
    }
    if (std::holds_alternative<stage_event::KeyFramesForAll>(notice)) {
        for (auto& record : state.watches) {
            // Sends 0 where a request for a single tile sends at least 1. A request that cannot be
            // queued is dropped without a report.
            if (record.handle)
                (void)try_send_watch_command(record.handle->commands, WatchCommand{kKeyFrameWantedTag, 0, 0});
        }
        return;
    }
    if (const auto* layout = std::get_if<stage_event::Layout>(&notice)) {
        LayoutEvent event;
        for (const auto& p : layout->placements) {
            WatchRecord* record = owner_of(state, p.tile);
            // A placement whose tile no longer belongs to a watch is left out, since the page
            // knows tiles only by watch id.
            if (!record) continue;
            event.layout.tiles.push_back(TilePlacementDto{
                WatchId{record->id()}, NormRectDto{p.x, p.y, p.w, p.h}, p.z, p.visible != 0});
        }
        // Keeps to the same limit that set_layout puts on the page's own layouts; a larger one is
        // not sent.
        if (event.layout.tiles.size() <= kMaxTilePlacements) state.emit(std::move(event));
        return;
    }
    if (const auto* focus = std::get_if<stage_event::Focus>(&notice)) {
        // No tile, or a tile without an owner, clears the focus. The player is not told, unlike in
        // focus_tile, because the change came from the stage.
        WatchRecord* record = focus->tile ? owner_of(state, *focus->tile) : nullptr;
        state.focus = record ? std::optional<std::string>(record->id()) : std::nullopt;
        apply_focus_audio(state);
        state.emit_watching();
        return;
    }
    if (std::holds_alternative<stage_event::CaptionsUnavailable>(notice)) {
        // The flag is kept with the held player, so repeated notices lead to one error for that
        // player.
        if (state.player && !state.player->captions_unavailable) {
            state.player->captions_unavailable = true;
            state.emit_error(NodeErrorKind::CaptionsUnavailable);
            state.emit_watching();
        }
    }
}

void statistics_tick(ViewerState& state) {
    if (!state.player) return;
    PlayerControl& player = *state.player->control;
    for (auto& record : state.watches) {
        if (!record.tile) continue;
        const auto numbers = player.tile_numbers(*record.tile);
        if (!numbers) continue;
        std::uint64_t faults = 0;
        // first is the one-way delay, second the round trip and third the playout delay, in
        // microseconds. third starts at 0 and not at kNoValue because it is added to the audio
        // delay even when there are no link statistics.
        std::uint32_t first = WatchLinkStats::kNoValue;
        std::uint32_t second = WatchLinkStats::kNoValue;
        std::uint32_t third = 0;
        std::uint32_t jitter = WatchLinkStats::kNoValue;
        std::uint64_t received = 0;
        bool relayed = false;
        if (record.handle && record.link_stats) {
            faults = record.link_stats->media_faults.load(std::memory_order_relaxed);
            first = record.link_stats->one_way_delay_us.load(std::memory_order_relaxed);
            second = record.link_stats->rtt_us.load(std::memory_order_relaxed);
            third = record.link_stats->playout_delay_us.load(std::memory_order_relaxed);
            jitter = record.link_stats->jitter_us.load(std::memory_order_relaxed);
            received = record.link_stats->received_bytes.load(std::memory_order_relaxed);
            relayed = record.link_stats->relayed.load(std::memory_order_relaxed);
        }
        // The delay is the player's own third duration plus the link's playout delay: 20000 and
        // 35000 give 55000 microseconds.
        const std::uint32_t audio_delay = saturating_add32(numbers->durations_us[2], third);
        player.set_audio_delay(*record.tile, audio_delay);
        const std::uint64_t presented = numbers->counters[0];
        // A counter that went backwards counts as no progress; the unsigned subtraction would
        // otherwise wrap to a huge step. The received bytes below are treated the same way.
        const std::uint64_t step = presented >= record.last_presented ? presented - record.last_presented : 0;
        record.last_presented = presented;
        const std::uint64_t bytes =
            received >= record.last_received_bytes ? received - record.last_received_bytes : 0;
        record.last_received_bytes = received;
        // Bytes in one tick, as bits per second.
        constexpr std::uint64_t kBitsPerTickByte = 8 * kTicksPerSecond;
        // At four ticks a second, one byte per tick is 32 bits per second, so 125000 bytes give
        // 4000000. Dividing the limit first detects an overflow before the multiplication could
        // wrap.
        const std::uint64_t bits_per_second =
            bytes > UINT64_MAX / kBitsPerTickByte ? UINT64_MAX : bytes * kBitsPerTickByte;

        media::TileStats overlay;
        overlay.rtt_us = optional_stat(second);
        overlay.network_us = optional_stat(first);
        overlay.jitter_us = optional_stat(jitter);
        overlay.decode_us = numbers->durations_us[0];
        overlay.present_us = numbers->durations_us[1];
        // Without a one-way delay the total stays empty, as a partial sum would look too small.
        // With 30000 for the network, 55000 audio delay, 4000 decode and 8000 present, it is 97000
        // microseconds.
        if (overlay.network_us) {
            overlay.end_to_end_us =
                saturating_add32(std::uint64_t{*overlay.network_us} + audio_delay,
                                 std::uint64_t{numbers->durations_us[0]} + numbers->durations_us[1]);
        }
        overlay.lost = faults;
        overlay.late = numbers->counters[1];
        overlay.decode_errors = numbers->counters[2];
        // Fifteen frames in one tick show as 60. The rate moves in steps of 4, as one frame more
        // or less counts four times.
        overlay.fps = static_cast<float>(step) * static_cast<float>(kTicksPerSecond);
        overlay.bitrate = static_cast<std::uint32_t>(std::min<std::uint64_t>(bits_per_second, UINT32_MAX));
        overlay.width = record.tile_format ? record.tile_format->width : 0;
        overlay.height = record.tile_format ? record.tile_format->height : 0;
        overlay.direct = !relayed;
        overlay.codec = record.tile_format ? record.tile_format->codec : 0;
        player.set_tile_overlay(*record.tile, overlay);
    }
}

}  // namespace qm::node::viewer
