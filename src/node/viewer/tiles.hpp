#pragma once
// The viewer's tiles: created and removed as the watch tasks ask, the page's six tile commands, audio that
// follows the focus, the stage's events and the 250 ms statistics tick that feeds each tile's overlay and
// audio delay.
//
// Guarantees: a refused command changes nothing; stage and mixer answers to volume, mute, focus, pop-out,
// pop-in, stream add and removal are not reported; the tick reads a watch's link statistics field by field.

#include <expected>

#include "node/command.hpp"
#include "node/viewer/viewer_state.hpp"

namespace qm::node::viewer {

using CommandResult = std::expected<void, NodeErrorKind>;

CommandResult set_layout(ViewerState& state, const LayoutDto& layout);
CommandResult set_tile_volume(ViewerState& state, const WatchId& id, std::uint8_t percent);
CommandResult set_tile_muted(ViewerState& state, const WatchId& id, bool muted);
CommandResult focus_tile(ViewerState& state, const std::optional<WatchId>& id);
CommandResult pop_tile(ViewerState& state, const WatchId& id, bool out);

void on_tile_wanted(ViewerState& state, const update::TileWanted& wanted);
void on_tile_released(ViewerState& state, const update::TileReleased& released);
void on_stage_event(ViewerState& state, const StageNotice& notice);
void statistics_tick(ViewerState& state);

// With a player: the tile leaves the stage and the mixer; then the focus rule runs.
void release_tile(ViewerState& state, TileId tile);
void apply_focus_audio(ViewerState& state);

}  // namespace qm::node::viewer
