/*
 * Maps command kinds to their text tags and back, picks which part of the program handles a kind,
 * and reads the viewer a command concerns. Tags and destinations both rest on the numeric order of
 * the kinds.
 */
#include "node/command.hpp"

#include <array>

namespace qm::node {
namespace {
// The position is the kind's numeric value, so the order must match the enumeration. A name too
// few still compiles and leaves an empty entry at the end, which would match an empty tag.
constexpr std::array<std::string_view, kNodeCommandKinds> kTags = {
    "goLive",         "switchSource",  "pause",         "resume",        "stop",         "copyInvite",
    "rotateInvite",   "allow",         "deny",          "kick",          "kickAndBlock", "unblock",
    "trustForSharing", "forgetSeenViewers", "setShowOnDiscord", "setGameVolume", "setAudioMode", "addWatch",
    "confirmWatch",   "removeWatch",   "leave",         "setLayout",     "setTileVolume", "setTileMuted",
    "focusTile",      "popOutTile",    "popInTile",     "setShareStreams", "listSources", "setName",
};
}  // namespace

std::string_view node_command_tag(NodeCommandKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kTags.size() ? kTags[i] : std::string_view("unknown");
}

std::optional<NodeCommandKind> node_command_kind_from_tag(std::string_view tag) noexcept {
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == tag) return static_cast<NodeCommandKind>(i);
    }
    return std::nullopt;
}

CommandDestination node_command_destination(NodeCommandKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    // Destinations are ranges bounded by their last kind, so a new kind must be placed inside the
    // range of its destination.
    if (i <= static_cast<std::size_t>(NodeCommandKind::SetAudioMode)) return CommandDestination::Streamer;
    if (i <= static_cast<std::size_t>(NodeCommandKind::SetShareStreams)) return CommandDestination::Viewer;
    return CommandDestination::Runtime;
}

std::optional<proto::PeerId> command_viewer_id(const NodeCommand& command) noexcept {
    return std::visit(
        [](const auto& fields) -> std::optional<proto::PeerId> {
            // Tested at compile time for each alternative, so a command with a `viewer_id` field
            // is picked up without being listed here.
            if constexpr (requires { fields.viewer_id; }) {
                return fields.viewer_id;
            } else {
                return std::nullopt;
            }
        },
        command.body);
}

}  // namespace qm::node
