#include "node/event.hpp"

#include <array>

#include "proto/text/unicode.hpp"

namespace qm::node {

std::string_view node_error_kind_name(NodeErrorKind kind) noexcept {
    static constexpr std::array<std::string_view, 17> names = {
        "internal",       "busy",          "invalidSettings",    "unsupported",       "mediaFailed",
        "sourceNotFound", "sourceClosed",  "noHardwareEncoder",  "noHardwareDecoder", "gpuReset",
        "audioDevice",    "unknownWatch",  "networkUnavailable", "notLive",           "alreadyLive",
        "unknownViewer",  "viewerCapFull",
    };
    const auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("internal");
}

NodeErrorKind node_error_kind_for(const media::MediaError& error) noexcept {
    using K = media::MediaErrorKind;
    switch (error.kind) {
    case K::NotSupported: return NodeErrorKind::Unsupported;
    case K::InvalidConfig: return NodeErrorKind::InvalidSettings;
    case K::InvalidSourceId:
    case K::SourceNotFound: return NodeErrorKind::SourceNotFound;
    case K::SourceClosed: return NodeErrorKind::SourceClosed;
    case K::NoHardwareEncoder: return NodeErrorKind::NoHardwareEncoder;
    case K::NoHardwareDecoder: return NodeErrorKind::NoHardwareDecoder;
    case K::DeviceLost: return NodeErrorKind::GpuReset;
    case K::AudioDeviceUnavailable: return NodeErrorKind::AudioDevice;
    case K::Hresult:
    case K::CodecError:
    case K::QueueFull:
    case K::ThreadTimeout: return NodeErrorKind::MediaFailed;
    case K::AlreadyRunning:
    case K::NotRunning:
    case K::Closed:
    case K::ThreadPanicked: return NodeErrorKind::Internal;
    case K::UnknownTile: return NodeErrorKind::UnknownWatch;
    }
    return NodeErrorKind::Internal;
}

bool watch_state_is_active(std::string_view state) noexcept {
    return state == "connecting" || state == "waitingForApproval" || state == "watching";
}

namespace {
std::string page_name(std::string_view name) {
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        const auto c = proto::text::decode_at(name, at);
        const std::size_t end = c.end > at ? c.end : at + 1;
        const bool control = c.value == proto::text::kIllFormed || c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F);
        if (!control) {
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
        if (event.sources.size() == kMaxListedSources) break;
        event.sources.push_back(SourceEntry{media::source_id_text(s.source), page_name(s.name),
                                            s.kind == media::SourceKind::Display ? "display" : "window"});
    }
    return event;
}

}  // namespace qm::node
