#pragma once
// Engine commands from the page, in their fixed order, each with its typed fields, and where the runtime
// task sends each one.
//
// The UI command API reads the page's JSON into a NodeCommand (its reader checks every bound); the runtime
// and the sides read the typed fields. A command owns its texts and its layout. The invite of addWatch is a
// ZeroizingText: its storage is overwritten with zeros whenever the command (or a copy) is released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/sources.hpp"
#include "proto/ids.hpp"
#include "proto/zeroizing.hpp"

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

// The enumerations of the commands, by their values in the settings' order.
enum class QualityPreset : std::uint8_t { Smooth = 0, Sharp = 1, Max = 2 };
enum class Prioritize : std::uint8_t { Smoothness = 0, Sharpness = 1 };
enum class AudioMode : std::uint8_t { GameOnly = 0, AllPcAudio = 1, None = 2 };

// A watch as the engine names it: "w" followed by a decimal number without leading zeros.
struct WatchId {
    std::string text;
    friend bool operator==(const WatchId&, const WatchId&) = default;
};

// A tile's rectangle in fractions of the player window (not bounded here: the viewer judges the layout).
struct NormRectDto {
    float x{0};
    float y{0};
    float w{0};
    float h{0};
    friend bool operator==(const NormRectDto&, const NormRectDto&) = default;
};

struct TilePlacementDto {
    WatchId watch_id;
    NormRectDto rect;
    std::uint8_t z{0};
    bool visible{false};
    friend bool operator==(const TilePlacementDto&, const TilePlacementDto&) = default;
};

inline constexpr std::size_t kMaxTilePlacements = 16;

// At most 16 placements, in the page's order.
struct LayoutDto {
    std::vector<TilePlacementDto> tiles;
    friend bool operator==(const LayoutDto&, const LayoutDto&) = default;
};

// The variants' fields, one record per command, in the order of NodeCommandKind.
namespace cmd {
struct GoLive {
    media::SourceId source_id;
    QualityPreset preset{QualityPreset::Sharp};
    bool require_approval{false};
    Prioritize prioritize{Prioritize::Smoothness};
    bool auto_quality{false};
};
struct SwitchSource {
    media::SourceId source_id;
};
struct Pause {};
struct Resume {};
struct Stop {};
struct CopyInvite {};
struct RotateInvite {};
struct Allow {
    proto::PeerId viewer_id;
};
struct Deny {
    proto::PeerId viewer_id;
};
struct Kick {
    proto::PeerId viewer_id;
};
struct KickAndBlock {
    proto::PeerId viewer_id;
};
struct Unblock {
    proto::PeerId viewer_id;
};
struct TrustForSharing {
    proto::PeerId viewer_id;
};
struct ForgetSeenViewers {};
struct SetShowOnDiscord {
    bool on{false};
};
struct SetGameVolume {
    std::uint8_t percent{0};  // 0 to 255 as read; the streamer caps it at 100
};
struct SetAudioMode {
    AudioMode mode{AudioMode::None};
};
struct AddWatch {
    proto::ZeroizingText invite;  // at most 640 bytes
};
struct ConfirmWatch {
    WatchId watch_id;
    std::optional<std::string> custom_relay_consent;  // at most 128 bytes
};
struct RemoveWatch {
    WatchId watch_id;
};
struct Leave {};
struct SetLayout {
    LayoutDto layout;
};
struct SetTileVolume {
    WatchId watch_id;
    std::uint8_t percent{0};
};
struct SetTileMuted {
    WatchId watch_id;
    bool muted{false};
};
struct FocusTile {
    std::optional<WatchId> watch_id;
};
struct PopOutTile {
    WatchId watch_id;
};
struct PopInTile {
    WatchId watch_id;
};
struct SetShareStreams {
    bool on{false};
};
struct ListSources {};
struct SetName {
    std::string name;  // at most 256 bytes, not yet cleaned
};
}  // namespace cmd

using NodeCommandBody =
    std::variant<cmd::GoLive, cmd::SwitchSource, cmd::Pause, cmd::Resume, cmd::Stop, cmd::CopyInvite,
                 cmd::RotateInvite, cmd::Allow, cmd::Deny, cmd::Kick, cmd::KickAndBlock, cmd::Unblock,
                 cmd::TrustForSharing, cmd::ForgetSeenViewers, cmd::SetShowOnDiscord, cmd::SetGameVolume,
                 cmd::SetAudioMode, cmd::AddWatch, cmd::ConfirmWatch, cmd::RemoveWatch, cmd::Leave,
                 cmd::SetLayout, cmd::SetTileVolume, cmd::SetTileMuted, cmd::FocusTile, cmd::PopOutTile,
                 cmd::PopInTile, cmd::SetShareStreams, cmd::ListSources, cmd::SetName>;
static_assert(std::variant_size_v<NodeCommandBody> == kNodeCommandKinds);

struct NodeCommand {
    NodeCommandBody body;

    NodeCommandKind kind() const noexcept { return static_cast<NodeCommandKind>(body.index()); }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&body);
    }
};

// The viewer named by allow, deny, kick, kickAndBlock, unblock and trustForSharing; none for the others.
std::optional<proto::PeerId> command_viewer_id(const NodeCommand& command) noexcept;

}  // namespace qm::node
