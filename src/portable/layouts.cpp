/*
 * Reads, checks and writes the stored tile layouts. Reading has two stages: the JSON readers
 * reject bad fields, names, group keys and rectangles and name the offending token, then
 * layouts_are_consistent tests what needs whole lists, such as slot sets, limits and duplicates.
 * load_layouts runs both through the versioned loader and falls back to empty lists.
 * encode_layouts goes the other way, and its keys and version number must stay in step with the
 * readers.
 */
#include "portable/layouts.hpp"

#include <set>

#include "portable/names.hpp"
#include "portable/seen_viewers.hpp"
#include "portable/store/json_writer.hpp"
#include "portable/store/store_file.hpp"
#include "portable/store/versioned_load.hpp"
#include "portable/text_util.hpp"

namespace qm::portable {

using store::Fault;
using store::Fields;
using store::JsonNode;
using store::Read;

namespace {

Read<LayoutTile> read_tile(const JsonNode& node) {
    // The key order matters, because a tile may also be an array of its values: [0, 0, 0, 5000,
    // 10000, 1, true] is slot 0 covering the left half of the stage.
    QM_READ_TRY(f, Fields::of(node, {"slot", "x", "y", "w", "h", "z", "visible"}, true));
    // Each limit is the largest value of the type its number is cast to below, so a limit and its
    // cast must change together.
    QM_READ_TRY(slot, store::require_unsigned(f, "slot", 255));
    QM_READ_TRY(x, store::require_unsigned(f, "x", 65535));
    QM_READ_TRY(y, store::require_unsigned(f, "y", 65535));
    QM_READ_TRY(w, store::require_unsigned(f, "w", 65535));
    QM_READ_TRY(h, store::require_unsigned(f, "h", 65535));
    QM_READ_TRY(z, store::require_unsigned(f, "z", 255));
    QM_READ_TRY(visible, store::require_bool(f, "visible"));
    QM_READ_CHECK(f.finish());
    auto tile = check_tile_rect(static_cast<std::uint8_t>(slot), static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), static_cast<std::uint8_t>(z), visible);
    // The rectangle test spans several fields, so the fault carries the token of the whole tile.
    if (!tile) return std::unexpected(Fault{tile.error(), node.token});
    return *tile;
}

// Keeps the tiles in file order and gives up at the first bad one. Their number is not compared
// with the layout's size until check_layout_slots runs.
Read<std::vector<LayoutTile>> read_tiles(Fields& f) {
    QM_READ_TRY(items, store::require_array(f, "tiles"));
    std::vector<LayoutTile> tiles;
    for (const JsonNode& item : *items) {
        QM_READ_TRY(tile, read_tile(item));
        tiles.push_back(tile);
    }
    return tiles;
}

Read<NamedLayout> read_named(const JsonNode& node) {
    QM_READ_TRY(f, Fields::of(node, {"name", "size", "tiles"}, true));
    NamedLayout layout;
    QM_READ_TRY(name_node, f.require("name"));
    QM_READ_TRY(text, store::read_string(*name_node));
    auto name = check_layout_name(text);
    if (!name) return std::unexpected(Fault{name.error(), name_node->token});
    layout.name = std::move(*name);
    QM_READ_TRY(size, store::require_unsigned(f, "size", 255));
    layout.size = static_cast<std::uint8_t>(size);
    QM_READ_TRY(tiles, read_tiles(f));
    layout.tiles = std::move(tiles);
    QM_READ_CHECK(f.finish());
    return layout;
}

Read<GroupLayout> read_group(const JsonNode& node) {
    QM_READ_TRY(f, Fields::of(node, {"group", "size", "tiles", "usedDay"}, true));
    GroupLayout layout;
    QM_READ_TRY(group_node, f.require("group"));
    QM_READ_TRY(text, store::read_string(*group_node));
    auto key = parse_hex32_lower(text);
    if (!key) return std::unexpected(Fault{"expected 64 lowercase hex", group_node->token});
    layout.group = *key;
    QM_READ_TRY(size, store::require_unsigned(f, "size", 255));
    layout.size = static_cast<std::uint8_t>(size);
    QM_READ_TRY(tiles, read_tiles(f));
    layout.tiles = std::move(tiles);
    QM_READ_TRY(day, store::require_unsigned(f, "usedDay", UINT32_MAX));
    layout.used_day = static_cast<std::uint32_t>(day);
    QM_READ_CHECK(f.finish());
    return layout;
}

void write_tiles(store::JsonWriter& w, const std::vector<LayoutTile>& tiles) {
    w.key("tiles").begin_array();
    for (const auto& t : tiles) {
        w.begin_object().field("slot", t.slot).field("x", t.x).field("y", t.y).field("w", t.w).field("h", t.h)
            .field("z", t.z).field("visible", t.visible).end_object();
    }
    w.end_array();
}

}  // namespace

std::expected<LayoutTile, const char*> check_tile_rect(std::uint8_t slot, std::uint16_t x, std::uint16_t y,
                                                       std::uint16_t w, std::uint16_t h, std::uint8_t z, bool visible) {
    // The sums need more than 16 bits: 65535 + 65535 is 131070. The far edge is exclusive, so x
    // 9999 with w 1 ends at 10000 and passes, while w 2 ends at 10001 and fails.
    const std::uint32_t right = std::uint32_t{x} + w;
    const std::uint32_t bottom = std::uint32_t{y} + h;
    if (x > kStageUnits - 1 || y > kStageUnits - 1 || w < 1 || h < 1 || right > kStageUnits || bottom > kStageUnits)
        return std::unexpected("rect outside the stage");
    return LayoutTile{slot, x, y, w, h, z, visible};
}

std::expected<void, const char*> check_layout_slots(std::uint8_t size, const std::vector<LayoutTile>& tiles) {
    // Testing the size first keeps the index into seen in range, as a slot below size is then at
    // most 15.
    if (size < 1 || size > kMaxLayoutSize) return std::unexpected("size out of range");
    std::array<bool, kMaxLayoutSize> seen{};
    for (const auto& tile : tiles) {
        if (tile.slot >= size || seen[tile.slot]) return std::unexpected("slots must be a permutation of 0..size");
        seen[tile.slot] = true;
    }
    // With no slot repeated and none at or above size, an equal count means that no slot is
    // missing. Size 3 accepts 2, 0, 1; slots 0, 1 fail here, and 0, 1, 1 fail in the loop.
    if (tiles.size() != size) return std::unexpected("slots must be a permutation of 0..size");
    return {};
}

std::expected<std::string, const char*> check_layout_name(std::string_view name) {
    auto checked = check_display_name(name);
    // Turns the error code into its text; the texts are string literals, so the returned pointer
    // stays valid.
    if (!checked) return std::unexpected(display_name_error_text(checked.error()));
    return std::move(*checked);
}

bool any_layout_name_matches(const std::vector<NamedLayout>& named, std::size_t start, std::string_view name) {
    for (std::size_t i = start; i < named.size(); ++i) {
        if (is_confusable_with(name, named[i].name)) return true;
    }
    return false;
}

store::ReadResult<LayoutLists> read_layouts_file(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) -> Read<LayoutLists> {
        QM_READ_TRY(fields, Fields::of(root));
        // The value is not used, but reading it makes a document without a numeric version fail.
        // The reader table in load_layouts ties this reader to version 1.
        QM_READ_TRY(version, store::require_unsigned(fields, "version", UINT32_MAX));
        (void)version;
        LayoutLists lists;
        QM_READ_TRY(named, store::require_array(fields, "named"));
        for (const JsonNode& item : *named) {
            QM_READ_TRY(layout, read_named(item));
            lists.named.push_back(std::move(layout));
        }
        QM_READ_TRY(groups, store::require_array(fields, "groups"));
        for (const JsonNode& item : *groups) {
            QM_READ_TRY(layout, read_group(item));
            lists.groups.push_back(std::move(layout));
        }
        QM_READ_CHECK(fields.finish());
        return lists;
    });
}

bool layouts_are_consistent(const LayoutLists& lists) {
    for (const auto& l : lists.named) {
        if (!check_layout_slots(l.size, l.tiles)) return false;
    }
    for (const auto& g : lists.groups) {
        if (!check_layout_slots(g.size, g.tiles)) return false;
    }
    // Named layouts count towards the total too: 16 named leave room for 16 groups, while none
    // leave room for 32.
    if (lists.named.size() > kMaxNamedLayouts || lists.named.size() + lists.groups.size() > kMaxLayouts) return false;
    for (std::size_t i = 0; i < lists.named.size(); ++i) {
        // Starting at i + 1 compares each pair once and keeps a name from matching itself. The
        // earlier name is the first argument.
        if (any_layout_name_matches(lists.named, i + 1, lists.named[i].name)) return false;
    }
    std::set<std::array<std::uint8_t, 32>> keys;
    for (const auto& g : lists.groups) {
        // insert reports false for a key already in the set. The size test is extra to
        // check_layout_slots, which accepts a size of 1.
        if (!keys.insert(g.group).second || g.size < 2) return false;
    }
    return true;
}

std::string encode_layouts(const LayoutLists& lists) {
    store::JsonWriter w(store::JsonLayout::Compact);
    w.begin_object().field("version", 1u).key("named").begin_array();
    for (const auto& l : lists.named) {
        w.begin_object().field("name", std::string_view(l.name)).field("size", l.size);
        write_tiles(w, l.tiles);
        w.end_object();
    }
    w.end_array().key("groups").begin_array();
    for (const auto& g : lists.groups) {
        w.begin_object().field("group", std::string_view(encode_hex_lower(g.group))).field("size", g.size);
        write_tiles(w, g.tiles);
        w.field("usedDay", g.used_day).end_object();
    }
    w.end_array().end_object();
    return std::move(w).take();
}

// The lists should already satisfy layouts_are_consistent: they are written as given, and that
// test is applied when the file is loaded again.
store::StoreResult<void> write_layouts_file(const LayoutLists& lists, const std::filesystem::path& path) {
    return store::save_store_file(path, encode_layouts(lists), kLayoutsLimit);
}

LayoutsLoad load_layouts(const std::filesystem::path& path) {
    static constexpr store::VersionReader<LayoutLists> kReaders[] = {{1, read_layouts_file}};
    auto outcome = store::versioned_load<LayoutLists>(path, kLayoutsLimit,
                                                      std::span<const store::VersionReader<LayoutLists>>(kReaders),
                                                      layouts_are_consistent);
    LayoutsLoad load;
    load.status = store::status_of(outcome);
    // In every other outcome the lists stay empty. A missing file is the normal first start, so it
    // prints nothing.
    if (auto* lists = std::get_if<LayoutLists>(&outcome)) {
        load.lists = std::move(*lists);
    } else if (load.status != store::LoadStatus::Missing) {
        print_store_unusable("layouts");
    }
    return load;
}

}  // namespace qm::portable
