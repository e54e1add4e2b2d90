#pragma once
// Engine events: what the engine tells the page, as values on the engine's broadcast channel. The engine
// bridge writes them as JSON; this header holds the events and fields the runtime itself makes or reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/error.hpp"
#include "media/sources.hpp"

namespace qm::node {

enum class NodeErrorKind : std::uint8_t {
    Internal,
    Busy,
    InvalidSettings,
    Unsupported,
    MediaFailed,
    SourceNotFound,
    SourceClosed,
    NoHardwareEncoder,
    NoHardwareDecoder,
    GpuReset,
    AudioDevice,
    UnknownWatch,
    NetworkUnavailable,
    // The streamer's refusals of a command.
    NotLive,
    AlreadyLive,
    UnknownViewer,
    ViewerCapFull,
};

// The page's name of a kind: "internal", "busy", "invalidSettings", ...
std::string_view node_error_kind_name(NodeErrorKind kind) noexcept;

// The page's error for a media failure of a player or media start.
NodeErrorKind node_error_kind_for(const media::MediaError& error) noexcept;

struct ErrorEvent {
    NodeErrorKind kind;
    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

struct SourceEntry {
    std::string id;    // the SourceId's text form
    std::string name;
    std::string kind;  // "window" or "display"
    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;
};

struct SourcesEvent {
    std::vector<SourceEntry> sources;
    friend bool operator==(const SourcesEvent&, const SourcesEvent&) = default;
};

struct StreamStatusEvent {
    std::string state{"offline"};  // "offline", "starting", "live", "stopping"
    std::uint32_t viewers{0};
    std::uint32_t pending{0};
    std::uint32_t viewer_cap{0};
    std::uint64_t upload_bps{0};
    std::uint64_t bitrate_bps{0};
    std::optional<std::string> codec;
    bool paused{false};
    std::optional<std::uint32_t> rung;
    bool auto_rung{false};
    friend bool operator==(const StreamStatusEvent&, const StreamStatusEvent&) = default;
};

struct WatchEntry {
    // "confirming", "connecting", "waitingForApproval", "watching", "cantReachDirectly", "reconnecting",
    // "updateRequired", "denied", "kicked", "ended"
    std::string state;
    friend bool operator==(const WatchEntry&, const WatchEntry&) = default;
};

struct WatchingEvent {
    std::vector<WatchEntry> watches;
    friend bool operator==(const WatchingEvent&, const WatchingEvent&) = default;
};

// Any other event of the side tasks, already in the page's JSON form.
struct OtherEvent {
    std::string type;
    std::string json;
    friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

// The streamer's viewer list: one row per viewer that waits for approval or watches.
struct InviteUses {
    std::uint16_t used{0};
    std::optional<std::uint16_t> limit;  // absent: no limit
    friend bool operator==(const InviteUses&, const InviteUses&) = default;
};

struct ViewerRow {
    std::string id;  // the viewer's key as 64 lowercase hexadecimal characters
    std::string name;
    std::string fingerprint;  // XXXX-XXXX-XXXX
    std::string state;        // "pending" or "watching"
    bool seen_before{false};
    std::optional<InviteUses> invite_uses;
    std::optional<std::string> quality;              // "good", "fair", "poor"
    std::optional<std::string> path;                 // "direct", "relay"
    std::optional<std::uint64_t> watching_since_ms;  // Unix milliseconds
    std::optional<std::uint32_t> rtt_ms;
    std::uint32_t frames_dropped{0};
    bool mixed_script_name{false};
    std::string joined_via{"invite"};
    friend bool operator==(const ViewerRow&, const ViewerRow&) = default;
};

struct ViewersEvent {
    std::vector<ViewerRow> viewers;
    friend bool operator==(const ViewersEvent&, const ViewersEvent&) = default;
};

// The current invite link's display form: its beginning, then masking dots.
struct InviteReadyEvent {
    std::string masked_preview;
    friend bool operator==(const InviteReadyEvent&, const InviteReadyEvent&) = default;
};

struct TipEvent {
    std::string kind;  // "fpsCap"
    friend bool operator==(const TipEvent&, const TipEvent&) = default;
};

using NodeEvent = std::variant<ErrorEvent, SourcesEvent, StreamStatusEvent, WatchingEvent, OtherEvent,
                               ViewersEvent, InviteReadyEvent, TipEvent>;

// Whether a watch in this state needs the fine timer: connecting, waiting for approval or watching.
bool watch_state_is_active(std::string_view state) noexcept;

inline constexpr std::size_t kMaxListedSources = 128;
inline constexpr std::size_t kMaxSourceNameBytes = 256;

// The page's list: the first 128 sources, names without C0 and C1 controls and cut at a character boundary
// to at most 256 bytes.
SourcesEvent sources_event(const std::vector<media::CaptureSource>& sources);

}  // namespace qm::node
