#pragma once
// Engine events: what the engine tells the page and the stores, as values on the engine's broadcast channel.
// The engine bridge writes the first thirteen variants as the page's JSON and applies the storage requests.
//
// Guarantees:
// - `NodeEvent` holds its 17 variants in their fixed order (the JSON carries only the tag).
// - Every enumerated field is a `Named<E>`: it holds the enumerator, and its page word comes from the
//   enumerator's entry in the names table, never from its numeric value. A producer that keeps a state as
//   its page word may assign the word; a word outside the table reads as the table's first entry.
// - `NodeErrorKind` holds its 24 kinds in their fixed order, each with a page word and a log name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "media/error.hpp"
#include "media/sources.hpp"
#include "node/command.hpp"
#include "proto/control_message.hpp"
#include "proto/ids.hpp"

namespace qm::node {

// The names table of an enumeration: one (enumerator, page word) pair per value, in enumeration order.
template <class E>
struct EnumWords;

template <class E>
class Named {
  public:
    constexpr Named() noexcept : value_(EnumWords<E>::table[0].first) {}
    constexpr Named(E value) noexcept : value_(value) {}
    Named(std::string_view word) noexcept : value_(from_word(word)) {}
    Named(const char* word) noexcept : Named(std::string_view(word)) {}
    Named(const std::string& word) noexcept : Named(std::string_view(word)) {}

    constexpr E value() const noexcept { return value_; }
    // The page word; a value outside the table (a cast) gives the first entry's word.
    std::string_view word() const noexcept {
        for (const auto& [e, w] : EnumWords<E>::table)
            if (e == value_) return w;
        return EnumWords<E>::table[0].second;
    }
    // The word as text, for producers and tests that keep states as words.
    operator std::string() const { return std::string(word()); }

    friend bool operator==(const Named&, const Named&) = default;
    friend bool operator==(const Named& a, E b) noexcept { return a.value_ == b; }
    friend bool operator==(const Named& a, std::string_view b) noexcept { return a.word() == b; }
    friend bool operator==(const Named& a, const char* b) noexcept { return a.word() == std::string_view(b); }
    friend bool operator==(const Named& a, const std::string& b) noexcept { return a.word() == b; }

    // The enumerator whose word is `word`; nothing for any other text.
    static std::optional<E> parse(std::string_view word) noexcept {
        for (const auto& [e, w] : EnumWords<E>::table)
            if (w == word) return e;
        return std::nullopt;
    }

  private:
    static E from_word(std::string_view word) noexcept {
        return parse(word).value_or(EnumWords<E>::table[0].first);
    }
    E value_;
};

#define QM_NODE_ENUM_WORDS(E, N, ...)                                                           \
    template <>                                                                                 \
    struct EnumWords<E> {                                                                       \
        static constexpr std::array<std::pair<E, std::string_view>, N> table = {{__VA_ARGS__}}; \
    }

enum class NodeErrorKind : std::uint8_t {
    InvalidInvite,
    InviteExpired,
    TooManyWatches,
    AlreadyWatching,
    UnknownWatch,
    CustomRelayConsentMismatch,
    InvalidLayout,
    NotLive,
    AlreadyLive,
    UnknownViewer,
    ViewerCapFull,
    Unsupported,
    InvalidSettings,
    SourceNotFound,
    SourceClosed,
    NoHardwareEncoder,
    NoHardwareDecoder,
    GpuReset,
    CaptionsUnavailable,
    AudioDevice,
    MediaFailed,
    NetworkUnavailable,
    Busy,
    Internal,
};
inline constexpr std::size_t kNodeErrorKinds = 24;

// The page's word of a kind: "invalidInvite", ..., "internal".
std::string_view node_error_kind_name(NodeErrorKind kind) noexcept;
// The enumeration's own name, for log lines: "InvalidInvite", ..., "Internal".
std::string_view node_error_kind_log_name(NodeErrorKind kind) noexcept;
std::optional<NodeErrorKind> node_error_kind_from_name(std::string_view word) noexcept;

// The page's error for a media failure of a player or media start.
NodeErrorKind node_error_kind_for(const media::MediaError& error) noexcept;

enum class StreamState : std::uint8_t { Offline, Starting, Live, Stopping };
QM_NODE_ENUM_WORDS(StreamState, 4, {StreamState::Offline, "offline"}, {StreamState::Starting, "starting"},
                   {StreamState::Live, "live"}, {StreamState::Stopping, "stopping"});

// The codec words follow the codec's enumerators (1 H.264, 2 HEVC, 3 AV1).
QM_NODE_ENUM_WORDS(proto::VideoCodec, 3, {proto::VideoCodec::H264, "h264"}, {proto::VideoCodec::Hevc, "hevc"},
                   {proto::VideoCodec::Av1, "av1"});

enum class ViewerState : std::uint8_t { Pending, Watching };
QM_NODE_ENUM_WORDS(ViewerState, 2, {ViewerState::Pending, "pending"}, {ViewerState::Watching, "watching"});

enum class LinkQuality : std::uint8_t { Good, Fair, Poor };
QM_NODE_ENUM_WORDS(LinkQuality, 3, {LinkQuality::Good, "good"}, {LinkQuality::Fair, "fair"},
                   {LinkQuality::Poor, "poor"});

enum class JoinedVia : std::uint8_t { Invite, Discord };
QM_NODE_ENUM_WORDS(JoinedVia, 2, {JoinedVia::Invite, "invite"}, {JoinedVia::Discord, "discord"});

enum class SourceKind : std::uint8_t { Window, Display };
QM_NODE_ENUM_WORDS(SourceKind, 2, {SourceKind::Window, "window"}, {SourceKind::Display, "display"});

enum class WatchState : std::uint8_t {
    Confirming,
    Connecting,
    WaitingForApproval,
    Watching,
    CantReachDirectly,
    Reconnecting,
    UpdateRequired,
    Denied,
    Kicked,
    Ended,
};
QM_NODE_ENUM_WORDS(WatchState, 10, {WatchState::Confirming, "confirming"},
                   {WatchState::Connecting, "connecting"},
                   {WatchState::WaitingForApproval, "waitingForApproval"}, {WatchState::Watching, "watching"},
                   {WatchState::CantReachDirectly, "cantReachDirectly"},
                   {WatchState::Reconnecting, "reconnecting"}, {WatchState::UpdateRequired, "updateRequired"},
                   {WatchState::Denied, "denied"}, {WatchState::Kicked, "kicked"},
                   {WatchState::Ended, "ended"});

enum class WatchMessage : std::uint8_t {
    CantReachDirectlyTips,
    NotAdmitted,
    StreamFull,
    ApprovalTimedOut,
    StreamerOutdated,
    StreamerStopped,
    StreamerError,
    StreamerAppClosed,
    ConnectionLost,
    NoHardwareDecoder,
    InternalError,
};
QM_NODE_ENUM_WORDS(WatchMessage, 11, {WatchMessage::CantReachDirectlyTips, "cantReachDirectlyTips"},
                   {WatchMessage::NotAdmitted, "notAdmitted"}, {WatchMessage::StreamFull, "streamFull"},
                   {WatchMessage::ApprovalTimedOut, "approvalTimedOut"},
                   {WatchMessage::StreamerOutdated, "streamerOutdated"},
                   {WatchMessage::StreamerStopped, "streamerStopped"},
                   {WatchMessage::StreamerError, "streamerError"},
                   {WatchMessage::StreamerAppClosed, "streamerAppClosed"},
                   {WatchMessage::ConnectionLost, "connectionLost"},
                   {WatchMessage::NoHardwareDecoder, "noHardwareDecoder"},
                   {WatchMessage::InternalError, "internalError"});

enum class TipKind : std::uint8_t { FpsCap, RelayUnreachable };
QM_NODE_ENUM_WORDS(TipKind, 2, {TipKind::FpsCap, "fpsCap"}, {TipKind::RelayUnreachable, "relayUnreachable"});

enum class ViewerActivityKind : std::uint8_t { Joined, Left };
QM_NODE_ENUM_WORDS(ViewerActivityKind, 2, {ViewerActivityKind::Joined, "joined"},
                   {ViewerActivityKind::Left, "left"});

enum class HomeRelayHealth : std::uint8_t { Healthy, Unreachable, NotChecked };
QM_NODE_ENUM_WORDS(HomeRelayHealth, 3, {HomeRelayHealth::Healthy, "healthy"},
                   {HomeRelayHealth::Unreachable, "unreachable"},
                   {HomeRelayHealth::NotChecked, "notChecked"});

enum class CapsPreset : std::uint8_t { Smooth, Sharp, Max };
QM_NODE_ENUM_WORDS(CapsPreset, 3, {CapsPreset::Smooth, "smooth"}, {CapsPreset::Sharp, "sharp"},
                   {CapsPreset::Max, "max"});

#undef QM_NODE_ENUM_WORDS

// How a viewer or a watch is fed: directly, through a relay, or through a forwarding viewer.
enum class WatchPathKind : std::uint8_t { Direct, Relay, Via };
struct WatchPath {
    WatchPathKind kind{WatchPathKind::Direct};
    proto::PeerId parent_id{};  // Via only: the forwarding viewer
    std::string parent_name;    // Via only

    WatchPath() = default;
    WatchPath(WatchPathKind k) : kind(k) {}
    // "direct" or "relay"; any other word reads as direct.
    WatchPath(const char* word)
        : kind(std::string_view(word) == "relay" ? WatchPathKind::Relay : WatchPathKind::Direct) {}
    static WatchPath via(const proto::PeerId& parent, std::string name) {
        WatchPath p(WatchPathKind::Via);
        p.parent_id = parent;
        p.parent_name = std::move(name);
        return p;
    }
    std::string_view word() const noexcept {
        return kind == WatchPathKind::Direct ? "direct" : kind == WatchPathKind::Relay ? "relay" : "via";
    }
    friend bool operator==(const WatchPath&, const WatchPath&) = default;
    friend bool operator==(const WatchPath& p, const char* word) noexcept {
        return p.word() == std::string_view(word);
    }
};

// 0 "streamStatus"
struct Rung {
    std::uint16_t w{0};
    std::uint16_t h{0};
    std::uint16_t fps{0};
    friend bool operator==(const Rung&, const Rung&) = default;
};

struct StreamStatusEvent {
    Named<StreamState> state{StreamState::Offline};
    std::uint32_t viewers{0};
    std::uint32_t pending{0};
    std::uint32_t viewer_cap{0};
    std::uint32_t upload_bps{0};
    std::uint32_t bitrate_bps{0};
    std::optional<Named<proto::VideoCodec>> codec;
    bool paused{false};
    std::optional<Rung> rung;
    bool auto_rung{false};
    friend bool operator==(const StreamStatusEvent&, const StreamStatusEvent&) = default;
};

// 1 "viewers": one row per viewer that waits for approval or watches.
struct InviteUses {
    std::uint16_t used{0};
    std::optional<std::uint16_t> limit;  // absent: no limit
    friend bool operator==(const InviteUses&, const InviteUses&) = default;
};

struct ViewerRow {
    std::string id;  // the viewer's key as 64 lowercase hexadecimal characters
    std::string name;
    std::string fingerprint;  // XXXX-XXXX-XXXX
    Named<ViewerState> state;
    bool seen_before{false};
    std::optional<InviteUses> invite_uses;
    std::optional<Named<LinkQuality>> quality;
    std::optional<WatchPath> path;
    std::optional<std::uint64_t> watching_since_ms;  // Unix milliseconds
    std::optional<std::uint32_t> rtt_ms;
    std::uint32_t frames_dropped{0};
    bool mixed_script_name{false};
    Named<JoinedVia> joined_via{JoinedVia::Invite};
    friend bool operator==(const ViewerRow&, const ViewerRow&) = default;
};

struct ViewersEvent {
    std::vector<ViewerRow> viewers;
    friend bool operator==(const ViewersEvent&, const ViewersEvent&) = default;
};

// 2 "sources"
struct SourceEntry {
    std::string id;  // the SourceId's text form
    std::string name;
    Named<SourceKind> kind;
    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;
};

struct SourcesEvent {
    std::vector<SourceEntry> sources;
    friend bool operator==(const SourcesEvent&, const SourcesEvent&) = default;
};

// 3 "watchStatus"
enum class KnownStreamerKind : std::uint8_t { Known, SameNameDifferentKey, New };
struct KnownStreamerMatch {
    KnownStreamerKind kind{KnownStreamerKind::New};
    std::string name;         // known: the saved name; sameNameDifferentKey: the known name
    std::string fingerprint;  // sameNameDifferentKey: the fingerprint saved under that name
    friend bool operator==(const KnownStreamerMatch&, const KnownStreamerMatch&) = default;
};

struct WatchStatusEvent {
    std::string watch_id;  // "w" and a decimal number
    Named<WatchState> state;
    std::optional<std::string> streamer_name;
    std::string fingerprint;
    KnownStreamerMatch known_streamer;
    std::optional<std::string> custom_relay_host;
    std::optional<std::string> required_app_version;
    bool blocked{false};
    std::optional<Named<WatchMessage>> message;
    friend bool operator==(const WatchStatusEvent&, const WatchStatusEvent&) = default;
};

// 4 "watching": one row per watch.
struct WatchRow {
    std::string watch_id;
    std::optional<std::string> streamer_name;
    std::string fingerprint;
    Named<WatchState> state;
    std::uint8_t volume{100};
    bool muted{false};
    bool focused{false};
    bool popped_out{false};
    bool captions_unavailable{false};
    std::optional<WatchPath> path;
    std::optional<std::uint8_t> tile_number;
    std::optional<std::uint16_t> reconnect_in_s;
    friend bool operator==(const WatchRow&, const WatchRow&) = default;
};

struct WatchingEvent {
    std::vector<WatchRow> watches;
    friend bool operator==(const WatchingEvent&, const WatchingEvent&) = default;
};

// 5 "inviteReady": the current invite link's display form, its beginning and then masking dots.
struct InviteReadyEvent {
    std::string masked_preview;
    friend bool operator==(const InviteReadyEvent&, const InviteReadyEvent&) = default;
};

// 6 "tip"
struct TipEvent {
    Named<TipKind> kind;
    friend bool operator==(const TipEvent&, const TipEvent&) = default;
};

// 7 "error"
struct ErrorEvent {
    NodeErrorKind kind{NodeErrorKind::Internal};
    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// 8 "persistKnownStreamer": the id as the producer wrote it (64 lowercase hexadecimal characters).
struct PersistKnownStreamerEvent {
    std::string id;
    std::string name;
    friend bool operator==(const PersistKnownStreamerEvent&, const PersistKnownStreamerEvent&) = default;
};

// 9 "persistBlock"
struct PersistBlockEvent {
    proto::PeerId id{};
    friend bool operator==(const PersistBlockEvent&, const PersistBlockEvent&) = default;
};

// 10 "layout": the same records that the engine command setLayout carries (node/command.hpp). A coordinate
// that is not finite is written as null.
struct LayoutEvent {
    LayoutDto layout;
    friend bool operator==(const LayoutEvent&, const LayoutEvent&) = default;
};

// 11 "viewerActivity"
struct ViewerActivityEvent {
    Named<ViewerActivityKind> activity;
    proto::PeerId id{};
    std::string name;
    friend bool operator==(const ViewerActivityEvent&, const ViewerActivityEvent&) = default;
};

// 12 "networkHealth"
struct NetworkHealthEvent {
    Named<HomeRelayHealth> home_relay{HomeRelayHealth::NotChecked};
    bool reachable{false};
    friend bool operator==(const NetworkHealthEvent&, const NetworkHealthEvent&) = default;
};

// 13-16: storage requests, applied by the bridge and never shown to the page.
struct ForgetSeenViewerEvent {
    proto::PeerId id{};
    friend bool operator==(const ForgetSeenViewerEvent&, const ForgetSeenViewerEvent&) = default;
};
struct PersistSeenViewerEvent {
    proto::PeerId id{};
    std::string name;
    friend bool operator==(const PersistSeenViewerEvent&, const PersistSeenViewerEvent&) = default;
};
struct EncoderCapsRecord {
    std::uint16_t vendor_id{0};
    std::uint16_t device_id{0};
    std::array<std::uint16_t, 4> driver{};
    Named<proto::VideoCodec> codec{proto::VideoCodec::H264};
    Named<CapsPreset> max_preset;
    std::uint32_t encode_p95_us{0};
    friend bool operator==(const EncoderCapsRecord&, const EncoderCapsRecord&) = default;
};
struct PersistEncoderCapsEvent {
    EncoderCapsRecord caps;
    friend bool operator==(const PersistEncoderCapsEvent&, const PersistEncoderCapsEvent&) = default;
};
struct PersistLinkMemoryEvent {
    std::uint32_t bps{0};
    friend bool operator==(const PersistLinkMemoryEvent&, const PersistLinkMemoryEvent&) = default;
};

using NodeEvent =
    std::variant<StreamStatusEvent, ViewersEvent, SourcesEvent, WatchStatusEvent, WatchingEvent,
                 InviteReadyEvent, TipEvent, ErrorEvent, PersistKnownStreamerEvent, PersistBlockEvent,
                 LayoutEvent, ViewerActivityEvent, NetworkHealthEvent, ForgetSeenViewerEvent,
                 PersistSeenViewerEvent, PersistEncoderCapsEvent, PersistLinkMemoryEvent>;
inline constexpr std::size_t kNodeEventVariants = 17;
// Variants from this index on are storage requests only; the page never sees them.
inline constexpr std::size_t kFirstStorageOnlyEvent = 13;

// The tag ("type") of the event's variant: "streamStatus", ..., "persistLinkMemory".
std::string_view node_event_tag(const NodeEvent& event) noexcept;

// An event that a side task still writes as its page JSON. Only "persistBlock" with its "id" is read; any
// other text becomes an `error` event of kind internal.
struct OtherEvent {
    std::string type;
    std::string json;
    operator NodeEvent() const;
};

// Whether a watch in this state needs the fine timer: connecting, waiting for approval or watching.
bool watch_state_is_active(Named<WatchState> state) noexcept;

inline constexpr std::size_t kMaxListedSources = 128;
inline constexpr std::size_t kMaxSourceNameBytes = 256;

// The page's list: the first 128 sources, names without C0 and C1 controls and cut at a character boundary
// to at most 256 bytes.
SourcesEvent sources_event(const std::vector<media::CaptureSource>& sources);

}  // namespace qm::node
