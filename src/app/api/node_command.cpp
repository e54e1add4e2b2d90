/*
 * Reads one engine command of the page from JSON into a `NodeCommand`. `read_node_command` takes
 * the tag and looks up the command's `Shape`; `RecordReader` checks the record against it, and the
 * shape's reader then fetches the fields by index. Layouts are read the same way, record within
 * record. The first failure ends the read with its message, so no half-filled command gets out.
 * The JSON is taken as mutable because reading an invite wipes its text in place.
 */
#include "app/api/node_command.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace qm::app::api {
namespace {

using namespace node;

// The position of a name is cast to the enumerator of that value, so these three lists must keep
// the order of their enumerations.
constexpr std::array<std::string_view, 3> kQualityNames = {"smooth", "sharp", "max"};
constexpr std::array<std::string_view, 2> kPrioritizeNames = {"smoothness", "sharpness"};
constexpr std::array<std::string_view, 3> kAudioModeNames = {"gameOnly", "allPcAudio", "none"};

constexpr std::size_t kMaxSourceIdBytes = 32;
// The letter `w` and up to 20 digits, the length of the largest 64-bit number,
// 18446744073709551615.
constexpr std::size_t kMaxWatchIdBytes = 21;
constexpr std::size_t kViewerIdBytes = 64;

// Moves a read value into its field; false (with the message kept) on a failure.
template <class T, class U>
bool take(Read<T> got, U& into, std::string& error) {
    if (!got) {
        error = std::move(got.error());
        return false;
    }
    into = std::move(*got);
    return true;
}

// The cast holds only while the enumerators of `E` count up from 0 in the order of `names`. The
// index itself is always below `N`.
template <class E, std::size_t N>
Read<E> read_enum(const Json& value, const std::array<std::string_view, N>& names, std::string_view name) {
    auto index = read_enumeration(value, names, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

Read<std::uint8_t> read_u8(const Json& value, std::string_view name) {
    // The limit of 255 makes the cast below lossless: 256 is refused and does not wrap to 0.
    auto n = read_unsigned(value, 255, name);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint8_t>(*n);
}

// Treats a member left out of the object form and an explicit null alike. The array form cannot
// leave an element out, so there null is the way to omit an optional field.
bool absent(const Json* value) {
    return value == nullptr || value->is_null();
}

using Body = Read<NodeCommandBody>;

// Like the other readers, this one dereferences required fields without a test. That holds because
// `RecordReader::open` has already refused a record that lacks one, so a reader must not run on an
// unopened record.
Body go_live(const RecordReader& r) {
    cmd::GoLive c;
    std::string e;
    // `||` stops at the first failed read, so `e` holds the message of the earliest bad field and
    // the later ones are not looked at.
    if (!take(read_source_id(*r.field(0), r.name(0)), c.source_id, e) ||
        !take(read_enum<QualityPreset>(*r.field(1), kQualityNames, r.name(1)), c.preset, e) ||
        !take(read_bool(*r.field(2), r.name(2)), c.require_approval, e) ||
        !take(read_enum<Prioritize>(*r.field(3), kPrioritizeNames, r.name(3)), c.prioritize, e) ||
        !take(read_bool(*r.field(4), r.name(4)), c.auto_quality, e))
        return std::unexpected(e);
    return c;
}

Body switch_source(const RecordReader& r) {
    cmd::SwitchSource c;
    std::string e;
    if (!take(read_source_id(*r.field(0), r.name(0)), c.source_id, e)) return std::unexpected(e);
    return c;
}

// Serves the commands whose single field is a `viewer_id`; `C` only decides which command the id
// ends up in.
template <class C>
Body viewer_command(const RecordReader& r) {
    C c;
    std::string e;
    if (!take(read_viewer_id(*r.field(0), r.name(0)), c.viewer_id, e)) return std::unexpected(e);
    return c;
}

template <class C>
Body flag_command(const RecordReader& r) {
    C c;
    std::string e;
    if (!take(read_bool(*r.field(0), r.name(0)), c.on, e)) return std::unexpected(e);
    return c;
}

template <class C>
Body watch_command(const RecordReader& r) {
    C c;
    std::string e;
    if (!take(read_watch_id(*r.field(0), r.name(0)), c.watch_id, e)) return std::unexpected(e);
    return c;
}

Body set_game_volume(const RecordReader& r) {
    cmd::SetGameVolume c;
    std::string e;
    if (!take(read_u8(*r.field(0), r.name(0)), c.percent, e)) return std::unexpected(e);
    return c;
}

Body set_audio_mode(const RecordReader& r) {
    cmd::SetAudioMode c;
    std::string e;
    if (!take(read_enum<AudioMode>(*r.field(0), kAudioModeNames, r.name(0)), c.mode, e))
        return std::unexpected(e);
    return c;
}

Body add_watch(const RecordReader& r) {
    cmd::AddWatch c;
    std::string e;
    // `field` points into the command's own JSON, so this read empties the invite there and cannot
    // be repeated.
    if (!take(read_invite_text(*r.field(0), r.name(0)), c.invite, e)) return std::unexpected(e);
    return c;
}

Body confirm_watch(const RecordReader& r) {
    cmd::ConfirmWatch c;
    std::string e;
    if (!take(read_watch_id(*r.field(0), r.name(0)), c.watch_id, e)) return std::unexpected(e);
    // Without a consent, `custom_relay_consent` keeps its default and the command is still
    // accepted. An empty string is not absent and is read as text.
    if (const Json* consent = r.field(1); !absent(consent)) {
        if (!take(read_bounded_text(*consent, kMaxRelayConsentBytes, r.name(1)), c.custom_relay_consent, e))
            return std::unexpected(e);
    }
    return c;
}

Body set_layout(const RecordReader& r) {
    cmd::SetLayout c;
    std::string e;
    // `read_layout` names its own records and fields, so its messages do not mention this one.
    if (!take(read_layout(*r.field(0)), c.layout, e)) return std::unexpected(e);
    return c;
}

Body set_tile_volume(const RecordReader& r) {
    cmd::SetTileVolume c;
    std::string e;
    if (!take(read_watch_id(*r.field(0), r.name(0)), c.watch_id, e) ||
        !take(read_u8(*r.field(1), r.name(1)), c.percent, e))
        return std::unexpected(e);
    return c;
}

Body set_tile_muted(const RecordReader& r) {
    cmd::SetTileMuted c;
    std::string e;
    if (!take(read_watch_id(*r.field(0), r.name(0)), c.watch_id, e) ||
        !take(read_bool(*r.field(1), r.name(1)), c.muted, e))
        return std::unexpected(e);
    return c;
}

Body focus_tile(const RecordReader& r) {
    cmd::FocusTile c;
    std::string e;
    // Focusing no tile is a valid request: a left-out or null id leaves `watch_id` at its default.
    // An id that is present must still be well formed.
    if (const Json* watch = r.field(0); !absent(watch)) {
        if (!take(read_watch_id(*watch, r.name(0)), c.watch_id, e)) return std::unexpected(e);
    }
    return c;
}

Body set_name(const RecordReader& r) {
    cmd::SetName c;
    std::string e;
    if (!take(read_bounded_text(*r.field(0), kMaxDisplayNameInputBytes, r.name(0)), c.name, e))
        return std::unexpected(e);
    return c;
}

// Ties a command's field list to the function that reads it. The reader addresses fields by their
// position in `fields`, so reordering a list means changing the indexes in its reader as well. The
// spans view the constant arrays below, which live as long as the program.
struct Shape {
    std::span<const std::string_view> fields;
    std::span<const std::size_t> optional;
    Body (*read)(const RecordReader&);
};

// The order here is also the order of the values in the array form, so moving a name changes what
// the page has to send.
constexpr std::array<std::string_view, 5> kGoLiveFields = {"sourceId", "preset", "requireApproval",
                                                           "prioritize", "autoQuality"};
constexpr std::array<std::string_view, 1> kSourceIdField = {"sourceId"};
constexpr std::array<std::string_view, 1> kViewerIdField = {"viewerId"};
constexpr std::array<std::string_view, 1> kOnField = {"on"};
constexpr std::array<std::string_view, 1> kPercentField = {"percent"};
constexpr std::array<std::string_view, 1> kModeField = {"mode"};
constexpr std::array<std::string_view, 1> kInviteField = {"invite"};
constexpr std::array<std::string_view, 2> kConfirmFields = {"watchId", "customRelayConsent"};
constexpr std::array<std::string_view, 1> kWatchIdField = {"watchId"};
constexpr std::array<std::string_view, 1> kLayoutField = {"layout"};
constexpr std::array<std::string_view, 2> kTileVolumeFields = {"watchId", "percent"};
constexpr std::array<std::string_view, 2> kTileMutedFields = {"watchId", "muted"};
constexpr std::array<std::string_view, 1> kNameField = {"name"};
// Optional fields are given by index, not by name: 1 is "customRelayConsent" in `kConfirmFields`,
// and the 0 below is "watchId" in the record of `FocusTile`.
constexpr std::array<std::size_t, 1> kSecondOptional = {1};
constexpr std::array<std::size_t, 1> kFirstOptional = {0};

// The record of each command with fields; none for the fieldless ones.
std::optional<Shape> shape_of(NodeCommandKind kind) {
    using K = NodeCommandKind;
    switch (kind) {
        case K::GoLive:
            return Shape{kGoLiveFields, {}, go_live};
        case K::SwitchSource:
            return Shape{kSourceIdField, {}, switch_source};
        case K::Allow:
            return Shape{kViewerIdField, {}, viewer_command<cmd::Allow>};
        case K::Deny:
            return Shape{kViewerIdField, {}, viewer_command<cmd::Deny>};
        case K::Kick:
            return Shape{kViewerIdField, {}, viewer_command<cmd::Kick>};
        case K::KickAndBlock:
            return Shape{kViewerIdField, {}, viewer_command<cmd::KickAndBlock>};
        case K::Unblock:
            return Shape{kViewerIdField, {}, viewer_command<cmd::Unblock>};
        case K::TrustForSharing:
            return Shape{kViewerIdField, {}, viewer_command<cmd::TrustForSharing>};
        case K::SetShowOnDiscord:
            return Shape{kOnField, {}, flag_command<cmd::SetShowOnDiscord>};
        case K::SetGameVolume:
            return Shape{kPercentField, {}, set_game_volume};
        case K::SetAudioMode:
            return Shape{kModeField, {}, set_audio_mode};
        case K::AddWatch:
            return Shape{kInviteField, {}, add_watch};
        case K::ConfirmWatch:
            return Shape{kConfirmFields, kSecondOptional, confirm_watch};
        case K::RemoveWatch:
            return Shape{kWatchIdField, {}, watch_command<cmd::RemoveWatch>};
        case K::SetLayout:
            return Shape{kLayoutField, {}, set_layout};
        case K::SetTileVolume:
            return Shape{kTileVolumeFields, {}, set_tile_volume};
        case K::SetTileMuted:
            return Shape{kTileMutedFields, {}, set_tile_muted};
        case K::FocusTile:
            // Shares its field list with the other watch commands, but here the id may be left
            // out.
            return Shape{kWatchIdField, kFirstOptional, focus_tile};
        case K::PopOutTile:
            return Shape{kWatchIdField, {}, watch_command<cmd::PopOutTile>};
        case K::PopInTile:
            return Shape{kWatchIdField, {}, watch_command<cmd::PopInTile>};
        case K::SetShareStreams:
            return Shape{kOnField, {}, flag_command<cmd::SetShareStreams>};
        case K::SetName:
            return Shape{kNameField, {}, set_name};
        // Whatever is not listed counts as fieldless. A new command with fields needs a case
        // above, or its fields would never reach a reader.
        default:
            return std::nullopt;
    }
}

// A command without fields, by its kind.
template <std::size_t... I>
NodeCommandBody fieldless_body(std::size_t index, std::index_sequence<I...>) {
    // `emplace` needs its index at compile time, while the kind is known only at run time. The
    // fold below therefore compares `index` with each `I` and constructs the one alternative that
    // matches: index 2 runs `emplace<2>()` and nothing else. This needs the alternatives of
    // `NodeCommandBody` to stand in the order of `NodeCommandKind`, each default-constructible. An
    // index that matches none would leave the body as first constructed.
    NodeCommandBody body;
    ((index == I ? (body.emplace<I>(), 0) : 0), ...);
    return body;
}

// The messages do not repeat the received tag.
Read<NodeCommandKind> read_tag(const Json& tag) {
    if (!tag.is_string()) return std::unexpected(std::string("field `type`: expected a command name"));
    auto kind = node_command_kind_from_tag(tag.get_ref<const std::string&>());
    if (!kind) return std::unexpected(std::string("field `type`: unknown command"));
    return *kind;
}

void wipe_string(std::string& text) noexcept {
    // Bytes between the size and the capacity can still hold earlier content, so the string is
    // first stretched over its whole buffer. With 12 characters in a capacity of 30, all 30 bytes
    // are zeroed. Growing only up to the capacity does not reallocate, which would leave the old
    // buffer behind unwiped.
    text.resize(text.capacity());
    // Unlike a plain `memset`, this call is not dropped by the optimizer when the buffer is not
    // read again.
    sodium_memzero(text.data(), text.size());
    text.clear();
}

constexpr std::array<std::string_view, 4> kRectFields = {"x", "y", "w", "h"};
constexpr std::array<std::string_view, 4> kPlacementFields = {"watchId", "rect", "z", "visible"};
constexpr std::array<std::string_view, 1> kTilesField = {"tiles"};

// A tile placement nests a rectangle, and each of the two may come as an object or as an array,
// independently of the other.
Read<TilePlacementDto> read_tile_placement(Json& value) {
    auto record = RecordReader::open(value, kPlacementFields, "tile placement");
    if (!record) return std::unexpected(std::move(record.error()));
    TilePlacementDto placement;
    std::string e;
    if (!take(read_watch_id(*record->field(0), "watchId"), placement.watch_id, e) ||
        !take(read_norm_rect(*record->field(1)), placement.rect, e) ||
        !take(read_u8(*record->field(2), "z"), placement.z, e) ||
        !take(read_bool(*record->field(3), "visible"), placement.visible, e))
        return std::unexpected(e);
    return placement;
}

}  // namespace

Read<media::SourceId> read_source_id(const Json& value, std::string_view name) {
    // One message serves every refusal below, so the page sees the accepted forms whether the
    // type, the length or the syntax was wrong.
    auto refused = [&] {
        return std::unexpected(
            field_error(name, fmt::format("source id: expected {}", media::kSourceIdForms)));
    };
    if (!value.is_string()) return refused();
    const auto& text = value.get_ref<const std::string&>();
    // Bounds what the parser has to look at.
    if (text.size() > kMaxSourceIdBytes) return refused();
    auto id = media::parse_source_id(text);
    if (!id) return refused();
    return *id;
}

Read<WatchId> read_watch_id(const Json& value, std::string_view name) {
    auto refused = [&] {
        return std::unexpected(field_error(name, "watch id must be `w` followed by a decimal number"));
    };
    if (!value.is_string()) return refused();
    const auto& text = value.get_ref<const std::string&>();
    // "w" alone fails for want of a digit. The length is tested before `text[0]` is read, so an
    // empty string is refused without touching it.
    if (text.size() > kMaxWatchIdBytes || text.size() < 2 || text[0] != 'w') return refused();
    const std::string_view digits = std::string_view(text).substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refused();
    // A single "0" is allowed but no leading zero, so "w0" and "w7" pass and "w07" does not. Each
    // number thus has exactly one spelling, which matters because the id is kept as text.
    if (digits.size() > 1 && digits[0] == '0') return refused();
    std::uint64_t number = 0;
    // The number itself is thrown away; the conversion only proves that it fits 64 bits.
    // "w18446744073709551616" has an allowed length and only digits, and is refused here for
    // overflow.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return refused();
    return WatchId{text};
}

Read<proto::PeerId> read_viewer_id(const Json& value, std::string_view name) {
    // Only longer text is stopped here; shorter text goes on to the parser, which gets its own
    // message below.
    if (!value.is_string() || value.get_ref<const std::string&>().size() > kViewerIdBytes)
        return std::unexpected(
            field_error(name, fmt::format("a string of at most {} bytes", kViewerIdBytes)));
    auto id = proto::parse_peer_id_hex(value.get_ref<const std::string&>());
    if (!id) return std::unexpected(field_error(name, "peer id: expected 64 lowercase hex digits"));
    return *id;
}

Read<proto::ZeroizingText> read_invite_text(Json& value, std::string_view name) {
    if (!value.is_string()) return std::unexpected(field_error(name, "expected a string"));
    auto& text = value.get_ref<std::string&>();
    if (text.size() > kMaxInviteBytes) {
        // An invite that is too long is wiped as well, since it may still contain a real one.
        wipe_string(text);
        return std::unexpected(
            field_error(name, fmt::format("an invite of at most {} bytes", kMaxInviteBytes)));
    }
    // `text` refers to the string inside the JSON value, so the invite must be built before the
    // wipe; the other way round it would be empty.
    proto::ZeroizingText invite(text);
    wipe_string(text);
    return invite;
}

Read<NormRectDto> read_norm_rect(Json& value) {
    auto record = RecordReader::open(value, kRectFields, "rect");
    if (!record) return std::unexpected(std::move(record.error()));
    NormRectDto rect;
    std::string e;
    // Only the type is checked, not the range: -0.5 passes, and 1e39 arrives as infinity. Code
    // that uses the rectangle cannot take values from 0 to 1 for granted.
    if (!take(read_f32(*record->field(0), "x"), rect.x, e) ||
        !take(read_f32(*record->field(1), "y"), rect.y, e) ||
        !take(read_f32(*record->field(2), "w"), rect.w, e) ||
        !take(read_f32(*record->field(3), "h"), rect.h, e))
        return std::unexpected(e);
    return rect;
}

Read<std::vector<TilePlacementDto>> read_tile_placements(Json& value) {
    if (!value.is_array()) return std::unexpected(field_error("tiles", "expected an array"));
    std::vector<TilePlacementDto> tiles;
    // The cap keeps an oversized array from reserving memory for elements that will be refused
    // anyway.
    tiles.reserve(std::min(value.size(), kMaxTilePlacements));
    for (auto& element : value) {
        auto placement = read_tile_placement(element);
        if (!placement) return std::unexpected(std::move(placement.error()));
        // Exactly `kMaxTilePlacements` tiles are accepted; the next one ends the read. The test
        // follows the element's own read, so a malformed element just past the limit is reported
        // for its form and not for the count.
        if (tiles.size() == kMaxTilePlacements)
            return std::unexpected(
                field_error("tiles", fmt::format("at most {} tile placements", kMaxTilePlacements)));
        tiles.push_back(std::move(*placement));
    }
    return tiles;
}

Read<LayoutDto> read_layout(Json& value) {
    // In the array form a layout is one element that is itself the list of tiles: [[a, b]] is a
    // layout of two tiles, while [a, b] fails with 2 elements where 1 is expected.
    auto record = RecordReader::open(value, kTilesField, "layout");
    if (!record) return std::unexpected(std::move(record.error()));
    auto tiles = read_tile_placements(*record->field(0));
    if (!tiles) return std::unexpected(std::move(tiles.error()));
    return LayoutDto{std::move(*tiles)};
}

Read<NodeCommand> read_node_command(Json& cmd) {
    // Starts out as the refusal, which stands for a string, a number or null, as neither branch
    // below replaces it.
    Read<NodeCommandKind> kind = std::unexpected(std::string("command: expected an object or an array"));
    if (cmd.is_object()) {
        auto tag = cmd.find("type");
        if (tag == cmd.end()) return std::unexpected(std::string("command: missing field `type`"));
        kind = read_tag(*tag);
    } else if (cmd.is_array()) {
        if (cmd.empty()) return std::unexpected(std::string("command: empty array"));
        // In the array form the tag is the first element and the fields follow it.
        kind = read_tag(cmd[0]);
    }
    if (!kind) return std::unexpected(std::move(kind.error()));

    const auto shape = shape_of(*kind);
    // Fieldless commands have no record to open. Their array form may hold the tag and nothing
    // more.
    if (!shape) {
        if (cmd.is_array() && cmd.size() != 1)
            return std::unexpected(fmt::format("{}: expected no fields", node_command_tag(*kind)));
        return NodeCommand{
            fieldless_body(static_cast<std::size_t>(*kind), std::make_index_sequence<kNodeCommandKinds>())};
    }
    // The offset of 1 steps over the tag in the array form, and `true` passes over "type" in the
    // object form. For `SetTileVolume`, [tag, "w3", 50] leaves 2 elements for 2 fields: `field(0)`
    // gives "w3" and `field(1)` gives 50.
    auto record = RecordReader::open(cmd, shape->fields, node_command_tag(*kind), 1, true, shape->optional);
    if (!record) return std::unexpected(std::move(record.error()));
    // Runs only on a record that has passed `open`, which the unchecked field accesses of the
    // readers depend on.
    auto body = shape->read(*record);
    if (!body) return std::unexpected(std::move(body.error()));
    return NodeCommand{std::move(*body)};
}

}  // namespace qm::app::api
