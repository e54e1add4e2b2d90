/*
 * Gives the engine's events and errors the words the page and the log use, and builds some of
 * those events from other inputs. Error kinds go through one names table in both directions, while
 * an event's tag comes from its position in the variant. Media failures, events still written as
 * JSON and the capture source list are each converted to the typed form. Input that cannot be
 * converted becomes the internal error kind instead of an exception. No function here keeps state
 * between calls.
 */
#include "node/event.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "proto/text/unicode.hpp"
#include "sys/name_table.hpp"

namespace qm::node {

namespace {
// A row doesn't name its enumerator, so its position alone ties it to a kind: rows must stay in
// the order of NodeErrorKind.
constexpr sys::NameTable<NodeErrorKind, kNodeErrorKinds> kErrorKindNames(
    {{
        {"invalidInvite", "InvalidInvite"},
        {"inviteExpired", "InviteExpired"},
        {"tooManyWatches", "TooManyWatches"},
        {"alreadyWatching", "AlreadyWatching"},
        {"unknownWatch", "UnknownWatch"},
        {"customRelayConsentMismatch", "CustomRelayConsentMismatch"},
        {"invalidLayout", "InvalidLayout"},
        {"notLive", "NotLive"},
        {"alreadyLive", "AlreadyLive"},
        {"unknownViewer", "UnknownViewer"},
        {"viewerCapFull", "ViewerCapFull"},
        {"unsupported", "Unsupported"},
        {"invalidSettings", "InvalidSettings"},
        {"sourceNotFound", "SourceNotFound"},
        {"sourceClosed", "SourceClosed"},
        {"noHardwareEncoder", "NoHardwareEncoder"},
        {"noHardwareDecoder", "NoHardwareDecoder"},
        {"gpuReset", "GpuReset"},
        {"captionsUnavailable", "CaptionsUnavailable"},
        {"audioDevice", "AudioDevice"},
        {"mediaFailed", "MediaFailed"},
        {"networkUnavailable", "NetworkUnavailable"},
        {"busy", "Busy"},
        {"internal", "Internal"},
    }},
    NodeErrorKind::Internal);
}  // namespace

std::string_view node_error_kind_name(NodeErrorKind kind) noexcept {
    return kErrorKindNames.word(kind);
}

std::string_view node_error_kind_log_name(NodeErrorKind kind) noexcept {
    return kErrorKindNames.log_name(kind);
}

std::optional<NodeErrorKind> node_error_kind_from_name(std::string_view word) noexcept {
    return kErrorKindNames.from_word(word);
}

std::string_view node_event_tag(const NodeEvent& event) noexcept {
    // Indexed by the variant's index, so the order must match the alternatives of NodeEvent; an
    // ErrorEvent has index 7 and gives "error".
    static constexpr std::array<std::string_view, kNodeEventVariants> tags = {
        "streamStatus",
        "viewers",
        "sources",
        "watchStatus",
        "watching",
        "inviteReady",
        "tip",
        "error",
        "persistKnownStreamer",
        "persistBlock",
        "layout",
        "viewerActivity",
        "networkHealth",
        "forgetSeenViewer",
        "persistSeenViewer",
        "persistEncoderCaps",
        "persistLinkMemory",
    };
    // Checks the count only: two swapped tags would still compile.
    static_assert(std::variant_size_v<NodeEvent> == kNodeEventVariants);
    return tags[event.index()];
}

OtherEvent::operator NodeEvent() const {
    if (type == "persistBlock") {
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // so falls through to the error event.
        const auto parsed = nlohmann::json::parse(json, nullptr, false);
        // The presence test must come before the lookup, because operator[] on a const JSON object
        // requires the key to exist.
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_string()) {
            if (auto id = proto::parse_peer_id_hex(parsed["id"].get<std::string>()))
                return PersistBlockEvent{*id};
        }
    }
    return ErrorEvent{NodeErrorKind::Internal};
}

NodeErrorKind node_error_kind_for(const media::MediaError& error) noexcept {
    using K = media::MediaErrorKind;
    // There is no default label, so a compiler can warn when a new media kind is left unmapped;
    // the return after the switch covers values outside the enumeration.
    switch (error.kind) {
        case K::NotSupported:
            return NodeErrorKind::Unsupported;
        case K::InvalidConfig:
            return NodeErrorKind::InvalidSettings;
        case K::InvalidSourceId:
        case K::SourceNotFound:
            return NodeErrorKind::SourceNotFound;
        case K::SourceClosed:
            return NodeErrorKind::SourceClosed;
        case K::NoHardwareEncoder:
            return NodeErrorKind::NoHardwareEncoder;
        case K::NoHardwareDecoder:
            return NodeErrorKind::NoHardwareDecoder;
        case K::DeviceLost:
            return NodeErrorKind::GpuReset;
        case K::AudioDeviceUnavailable:
            return NodeErrorKind::AudioDevice;
        case K::Hresult:
        case K::CodecError:
        case K::QueueFull:
        case K::ThreadTimeout:
            return NodeErrorKind::MediaFailed;
        case K::AlreadyRunning:
        case K::NotRunning:
        case K::Closed:
        case K::ThreadPanicked:
            return NodeErrorKind::Internal;
        case K::UnknownTile:
            return NodeErrorKind::UnknownWatch;
    }
    return NodeErrorKind::Internal;
}

// Reconnecting and Confirming count as inactive, as do the states that end a watch.
bool watch_state_is_active(Named<WatchState> state) noexcept {
    using enum WatchState;
    return state == Connecting || state == WaitingForApproval || state == Watching;
}

namespace {
std::string page_name(std::string_view name) {
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        const auto c = proto::text::decode_at(name, at);
        // Moves at least one byte forward even if the decoder reports no progress, so the loop
        // always ends.
        const std::size_t end = c.end > at ? c.end : at + 1;
        // Ill-formed sequences are dropped along with the controls; 0x7F to 0x9F covers DEL and
        // C1.
        const bool control =
            c.value == proto::text::kIllFormed || c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F);
        if (!control) {
            // Only kept bytes count towards the limit. With 255 bytes kept, a two-byte character
            // would make 257, so the name ends at 255. Stopping here, not skipping, keeps a
            // shorter later character from being joined on.
            if (out.size() + (end - at) > kMaxSourceNameBytes) break;
            out.append(name.substr(at, end - at));
        }
        at = end;
    }
    return out;
}
}  // namespace

SourcesEvent sources_event(const std::vector<media::CaptureSource>& sources) {
    SourcesEvent event;
    for (const auto& s : sources) {
        // Tested before adding, so the 129th source ends the loop and the earlier ones keep their
        // order.
        if (event.sources.size() == kMaxListedSources) break;
        event.sources.push_back(
            SourceEntry{media::source_id_text(s.source), page_name(s.name),
                        s.kind == media::SourceKind::Display ? SourceKind::Display : SourceKind::Window});
    }
    return event;
}

}  // namespace qm::node
