#pragma once
// What a watch task makes of its session's answers for the viewer task: the page's watch state for each
// session status, and the stream format of an admission.
//
// Guarantees: total over every status and reason (a reason outside the known ones maps to the nearest
// general message).

#include <string>

#include "node/viewer/records.hpp"
#include "proto/control_message.hpp"
#include "session/viewer/viewer_types.hpp"

namespace qm::node::viewer {

update::StatusChanged status_update_of(std::string watch_id, const session::viewer::ViewerStatus& status);

TileFormat tile_format_of(const proto::Admit& admit);

}  // namespace qm::node::viewer
