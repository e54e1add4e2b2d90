#pragma once
// The strict reader of the page's engine commands: the "cmd" argument of "node_command", already parsed,
// becomes a typed NodeCommand or a failure with a message (which never reaches the page: the route answers
// with a code).
//
// Guarantees:
// - Object form {"type": tag, fields...} or array form [tag, fields in order]; the tag is one of the 30
//   exactly (case matters). A command without fields ignores the object's other members, but its array
//   form must hold the tag alone. A command with fields takes exactly its fields (optional ones may be left
//   out or null in the object form; the array form always has every element).
// - Bounds: texts by their byte limits (name 256, relay consent 128, invite 640, source id 32, watch id 21,
//   viewer id 64), 8-bit integers 0 to 255 from unsigned integers only, floats to the nearest 32-bit float
//   (beyond its range: infinity of the same sign), at most 16 tile placements (room is never reserved for
//   more, and reading stops at the 17th).
// - The invite text: the JSON string's storage is wiped in place once it is read or refused; the command
//   keeps its copy in a ZeroizingText.
// - A failure leaves no command; the only change to `cmd` is the wiped invite.

#include <string>

#include "app/api/json_forms.hpp"
#include "node/command.hpp"

namespace qm::app::api {

inline constexpr std::size_t kMaxInviteBytes = 640;
inline constexpr std::size_t kMaxDisplayNameInputBytes = 256;
inline constexpr std::size_t kMaxRelayConsentBytes = 128;

Read<node::NodeCommand> read_node_command(Json& cmd);

// The value forms, each a reader of one JSON value (the messages name the field).
Read<media::SourceId> read_source_id(const Json& value, std::string_view name);
Read<node::WatchId> read_watch_id(const Json& value, std::string_view name);
Read<proto::PeerId> read_viewer_id(const Json& value, std::string_view name);
// Wipes the string's storage (used bytes and spare room) when it refuses it and after taking its copy.
Read<proto::ZeroizingText> read_invite_text(Json& value, std::string_view name);
Read<node::LayoutDto> read_layout(Json& value);
Read<std::vector<node::TilePlacementDto>> read_tile_placements(Json& value);
Read<node::NormRectDto> read_norm_rect(Json& value);

}  // namespace qm::app::api
