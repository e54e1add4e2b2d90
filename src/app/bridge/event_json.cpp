/*
 * Turns a node event into one compact JSON object for the page. The entry point opens the object,
 * writes the event's tag and lets std::visit choose the payload overload, which adds its fields to
 * the object already open. An overload therefore writes keys and nested values but never the outer
 * braces, and a new event type needs an overload of its own. Absent optional values are written as
 * null, so a given event type keeps the same top-level keys.
 */
#include "app/bridge/event_json.hpp"

#include "portable/store/json_writer.hpp"
#include "proto/ids.hpp"

namespace qm::app::bridge {

namespace {

using portable::store::JsonLayout;
using portable::store::JsonWriter;
namespace n = qm::node;

// The value writers that several variants share.

void peer_id_field(JsonWriter& w, std::string_view key, const proto::PeerId& id) {
    // The hex text may be a temporary that ends with this statement, so the view must not be kept
    // beyond it.
    w.field(key, std::string_view(proto::key_to_hex(id)));
}

template <class E>
void named_field(JsonWriter& w, std::string_view key, const n::Named<E>& v) {
    w.field(key, v.word());
}

// The key is written in both cases, so the page sees "codec":null rather than a missing field.
template <class E>
void optional_named_field(JsonWriter& w, std::string_view key, const std::optional<n::Named<E>>& v) {
    w.key(key);
    if (v) {
        w.value(v->word());
    } else {
        w.null();
    }
}

void optional_text_field(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
        w.value(std::string_view(*v));
    } else {
        w.null();
    }
}

// Null keeps an absent number apart from a real zero: no value gives null, a stored 0 gives 0.
template <class T>
void optional_number_field(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
    w.key(key);
    if (v) {
        w.value(*v);
    } else {
        w.null();
    }
}

void text_field(JsonWriter& w, std::string_view key, const std::string& v) {
    w.field(key, std::string_view(v));
}

// Writes a value without a key, so the caller must write the key first, as both list events do
// with "path".
void watch_path_value(JsonWriter& w, const std::optional<n::WatchPath>& path) {
    if (!path) {
        w.null();
        return;
    }
    w.begin_object();
    w.field("type", path->word());
    // The parent's id and name are read only for this kind; any other path is an object with just
    // its type.
    if (path->kind == n::WatchPathKind::Via) {
        peer_id_field(w, "parentId", path->parent_id);
        text_field(w, "parentName", path->parent_name);
    }
    w.end_object();
}

void write_payload(JsonWriter& w, const n::StreamStatusEvent& e) {
    named_field(w, "state", e.state);
    w.field("viewers", e.viewers);
    w.field("pending", e.pending);
    w.field("viewerCap", e.viewer_cap);
    w.field("uploadBps", e.upload_bps);
    w.field("bitrateBps", e.bitrate_bps);
    optional_named_field(w, "codec", e.codec);
    w.field("paused", e.paused);
    w.key("rung");
    // A rung of 1280 by 720 at 30 becomes {"w":1280,"h":720,"fps":30}.
    if (e.rung) {
        w.begin_object().field("w", e.rung->w).field("h", e.rung->h).field("fps", e.rung->fps).end_object();
    } else {
        w.null();
    }
    // The key differs from the member because auto is a C++ keyword and cannot name a field.
    w.field("auto", e.auto_rung);
}

// Sends the event's whole list, and an empty list is written as []. The stream status uses the
// same key "viewers" for a single value, so a reader must look at the event's type first.
void write_payload(JsonWriter& w, const n::ViewersEvent& e) {
    w.key("viewers").begin_array();
    for (const auto& row : e.viewers) {
        w.begin_object();
        text_field(w, "id", row.id);
        text_field(w, "name", row.name);
        text_field(w, "fingerprint", row.fingerprint);
        named_field(w, "state", row.state);
        w.field("seenBefore", row.seen_before);
        w.key("inviteUses");
        // There are three shapes to keep apart: null when there is no use record,
        // {"used":2,"limit":null} when the record has no limit, and {"used":2,"limit":5} when it
        // has one.
        if (row.invite_uses) {
            w.begin_object().field("used", row.invite_uses->used);
            optional_number_field(w, "limit", row.invite_uses->limit);
            w.end_object();
        } else {
            w.null();
        }
        optional_named_field(w, "quality", row.quality);
        w.key("path");
        watch_path_value(w, row.path);
        optional_number_field(w, "watchingSinceMs", row.watching_since_ms);
        optional_number_field(w, "rttMs", row.rtt_ms);
        w.field("framesDropped", row.frames_dropped);
        w.field("mixedScriptName", row.mixed_script_name);
        named_field(w, "joinedVia", row.joined_via);
        w.end_object();
    }
    w.end_array();
}

void write_payload(JsonWriter& w, const n::SourcesEvent& e) {
    w.key("sources").begin_array();
    for (const auto& s : e.sources) {
        w.begin_object();
        text_field(w, "id", s.id);
        text_field(w, "name", s.name);
        named_field(w, "kind", s.kind);
        w.end_object();
    }
    w.end_array();
}

void write_payload(JsonWriter& w, const n::WatchStatusEvent& e) {
    text_field(w, "watchId", e.watch_id);
    named_field(w, "state", e.state);
    optional_text_field(w, "streamerName", e.streamer_name);
    text_field(w, "fingerprint", e.fingerprint);
    w.key("knownStreamer").begin_object();
    // The type word decides which other keys follow. The same name member goes out as "savedName"
    // for a known streamer but as "knownName" when the key differs, and only the latter case adds
    // a fingerprint.
    switch (e.known_streamer.kind) {
        case n::KnownStreamerKind::Known:
            w.field("type", "known");
            text_field(w, "savedName", e.known_streamer.name);
            break;
        case n::KnownStreamerKind::SameNameDifferentKey:
            w.field("type", "sameNameDifferentKey");
            text_field(w, "knownName", e.known_streamer.name);
            text_field(w, "knownFingerprint", e.known_streamer.fingerprint);
            break;
        case n::KnownStreamerKind::New:
        // A kind outside the listed ones is also written as "new", so the object still carries a
        // type.
        default:
            w.field("type", "new");
            break;
    }
    w.end_object();
    optional_text_field(w, "customRelayHost", e.custom_relay_host);
    optional_text_field(w, "requiredAppVersion", e.required_app_version);
    w.field("blocked", e.blocked);
    optional_named_field(w, "message", e.message);
}

// Each row carries its own state, sound and window flags. A row without a tile number, reconnect
// time or path still has those keys, set to null.
void write_payload(JsonWriter& w, const n::WatchingEvent& e) {
    w.key("watches").begin_array();
    for (const auto& row : e.watches) {
        w.begin_object();
        text_field(w, "watchId", row.watch_id);
        optional_text_field(w, "streamerName", row.streamer_name);
        text_field(w, "fingerprint", row.fingerprint);
        named_field(w, "state", row.state);
        w.field("volume", row.volume);
        w.field("muted", row.muted);
        w.field("focused", row.focused);
        w.field("poppedOut", row.popped_out);
        w.field("captionsUnavailable", row.captions_unavailable);
        w.key("path");
        watch_path_value(w, row.path);
        optional_number_field(w, "tileNumber", row.tile_number);
        optional_number_field(w, "reconnectInS", row.reconnect_in_s);
        w.end_object();
    }
    w.end_array();
}

// The masked preview is the only part of the event written out; a field added to the event stays
// out of the JSON until it is written here.
void write_payload(JsonWriter& w, const n::InviteReadyEvent& e) {
    text_field(w, "maskedPreview", e.masked_preview);
}
void write_payload(JsonWriter& w, const n::TipEvent& e) {
    named_field(w, "kind", e.kind);
}
void write_payload(JsonWriter& w, const n::ErrorEvent& e) {
    // This kind is a plain enumeration without a word() of its own, so the text comes from the
    // function that the log name also starts from. The first letter stays as it is here and is
    // raised only for the log.
    w.field("kind", n::node_error_kind_name(e.kind));
}

void write_payload(JsonWriter& w, const n::PersistKnownStreamerEvent& e) {
    // This id is already text and goes out unchanged, while the block and seen-viewer events hold
    // a key that is converted to hex first.
    text_field(w, "id", e.id);
    text_field(w, "name", e.name);
}

void write_payload(JsonWriter& w, const n::PersistBlockEvent& e) {
    peer_id_field(w, "id", e.id);
}

void write_payload(JsonWriter& w, const n::LayoutEvent& e) {
    // Two levels are opened here, the object and the array inside it, and the end of the function
    // closes them in reverse. A layout without tiles gives "layout":{"tiles":[]}.
    w.key("layout").begin_object().key("tiles").begin_array();
    for (const auto& tile : e.layout.tiles) {
        w.begin_object();
        // The layout wraps its watch id in a type, so the text is taken out to give the same key
        // and kind of value as the watch events.
        text_field(w, "watchId", tile.watch_id.text);
        w.key("rect").begin_object();
        w.field("x", tile.rect.x).field("y", tile.rect.y).field("w", tile.rect.w).field("h", tile.rect.h);
        w.end_object();
        w.field("z", tile.z);
        w.field("visible", tile.visible);
        w.end_object();
    }
    w.end_array().end_object();
}

void write_payload(JsonWriter& w, const n::ViewerActivityEvent& e) {
    named_field(w, "activity", e.activity);
    peer_id_field(w, "id", e.id);
    text_field(w, "name", e.name);
}

void write_payload(JsonWriter& w, const n::NetworkHealthEvent& e) {
    named_field(w, "homeRelay", e.home_relay);
    w.field("reachable", e.reachable);
}

void write_payload(JsonWriter& w, const n::ForgetSeenViewerEvent& e) {
    peer_id_field(w, "id", e.id);
}

void write_payload(JsonWriter& w, const n::PersistSeenViewerEvent& e) {
    peer_id_field(w, "id", e.id);
    text_field(w, "name", e.name);
}

void write_payload(JsonWriter& w, const n::PersistEncoderCapsEvent& e) {
    const auto& c = e.caps;
    w.key("caps").begin_object();
    w.field("vendorId", c.vendor_id);
    w.field("deviceId", c.device_id);
    w.key("driver").begin_array();
    // The driver version stays an array in its stored order, so parts 31, 0 and 15 become
    // [31,0,15] and not a joined text.
    for (const auto part : c.driver) w.value(part);
    w.end_array();
    named_field(w, "codec", c.codec);
    named_field(w, "maxPreset", c.max_preset);
    w.field("encodeP95Us", c.encode_p95_us);
    w.end_object();
}

void write_payload(JsonWriter& w, const n::PersistLinkMemoryEvent& e) {
    w.field("bps", e.bps);
}

}  // namespace

std::string node_event_json_text(const node::NodeEvent& event) {
    JsonWriter w(JsonLayout::Compact);
    w.begin_object();
    // The tag comes first and takes the key "type" at this level, so no payload may write that key
    // except inside a nested object. A link memory event of 5000 gives its tag followed by
    // "bps":5000.
    w.field("type", node::node_event_tag(event));
    // The writer is captured by reference because the payload must continue the object opened
    // above, and the closing brace has to wait until it returns.
    std::visit([&w](const auto& e) { write_payload(w, e); }, event);
    w.end_object();
    return std::move(w).take();
}

std::expected<UiEventPayload, std::string> node_event_to_json(std::string_view event_name,
                                                              const node::NodeEvent& event) {
    // The name is copied out of the view, so the payload owns both texts and may outlive the
    // caller's string.
    return UiEventPayload{std::string(event_name), node_event_json_text(event)};
}

}  // namespace qm::app::bridge
