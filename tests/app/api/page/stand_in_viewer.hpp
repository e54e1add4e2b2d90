#pragma once
// A stand-in for the engine's viewer side, for driving the page's Watch tab through the real engine, command
// route and event bridge where no streamer can be reached: each watch follows a script instead of a
// connection. Never shipped.
//
// The script (JSON): {"streamers": [{"name": "Bo", "fingerprint": "ABCD-EFGH-JKMN",
//                                    "known": "new", "afterConfirm": ["connecting", "watching"]}, ...]}
// - The n-th addWatch becomes watch "w<n>" of the n-th streamer, in state "confirming" (a watchStatus and a
//   watching event, as the viewer sends them); one past the list is refused with the error event
//   "invalidInvite". `known` is "new", "known" or "sameNameDifferentKey".
// - confirmWatch of a confirming watch sends each state of its `afterConfirm` in turn, each as a
//   watchStatus and a watching event; of an unknown watch, the error event "unknownWatch".
// - removeWatch drops the watch and sends the watching event; setLayout is answered with the layout event
//   that the stage sends once it has placed the tiles.
// - Every command that reaches it is appended, one JSON line each, to the record file: {"type": "addWatch",
//   "invite"}, {"type": "confirmWatch", "watchId", "customRelayConsent"}, {"type": "removeWatch",
//   "watchId"}, {"type": "setLayout", "tiles": [{"watchId", "rect": [x, y, w, h], "z", "visible"}]}, and
//   {"type": "command", "kind": <number>} for the others.

#include <expected>
#include <filesystem>
#include <string>

#include "node/runtime.hpp"

namespace qm::app::testing {

// Errors: the script's file unreadable or not of the form above (the text says which).
std::expected<node::SideTasks, std::string> stand_in_viewer_sides(const std::filesystem::path& script,
                                                                  const std::filesystem::path& record);

}  // namespace qm::app::testing
