#pragma once
// Engine commands from the page, in their fixed order, and where the runtime task sends each one.
//
// The UI command API reads the page's JSON into a NodeCommand. The runtime reads only the kind and, for
// setName, the name; the streamer and viewer sides read the rest of the command from its JSON text, which
// is carried unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::node {

enum class NodeCommandKind : std::uint8_t {
    GoLive, SwitchSource, Pause, Resume, Stop, CopyInvite, RotateInvite, Allow, Deny, Kick, KickAndBlock,
    Unblock, TrustForSharing, ForgetSeenViewers, SetShowOnDiscord, SetGameVolume, SetAudioMode,
    AddWatch, ConfirmWatch, RemoveWatch, Leave, SetLayout, SetTileVolume, SetTileMuted, FocusTile, PopOutTile,
    PopInTile, SetShareStreams,
    ListSources, SetName,
};

inline constexpr std::size_t kNodeCommandKinds = 30;

enum class CommandDestination : std::uint8_t { Streamer, Viewer, Runtime };

// "goLive" ... "setName".
std::string_view node_command_tag(NodeCommandKind kind) noexcept;
std::optional<NodeCommandKind> node_command_kind_from_tag(std::string_view tag) noexcept;
// 0-16 the streamer, 17-27 the viewer, listSources and setName the runtime.
CommandDestination node_command_destination(NodeCommandKind kind) noexcept;

struct NodeCommand {
    NodeCommandKind kind{NodeCommandKind::ListSources};
    std::string json;  // the command as the page wrote it, for the side that reads it
    std::string name;  // setName's text field `name`
};

}  // namespace qm::node
