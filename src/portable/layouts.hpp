#pragma once
// Saved layouts: named layouts the user keeps (at most 16), and group layouts keyed by a 32-byte group key
// (sizes 2 to 16), at most 32 in all, kept in "layouts.json" (compact layout). Tile rectangles are in
// stage units: the stage is 10000 wide and 10000 high.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/store/json_reader.hpp"
#include "portable/store/store_error.hpp"

namespace qm::portable {

inline constexpr std::string_view kLayoutsFileName = "layouts.json";
inline constexpr std::uint64_t kLayoutsLimit = 65536;
inline constexpr std::size_t kMaxNamedLayouts = 16;
inline constexpr std::size_t kMaxLayouts = 32;
inline constexpr std::uint8_t kMaxLayoutSize = 16;
inline constexpr std::uint32_t kStageUnits = 10000;

struct LayoutTile {
    std::uint8_t slot{0};
    std::uint16_t x{0};
    std::uint16_t y{0};
    std::uint16_t w{0};
    std::uint16_t h{0};
    std::uint8_t z{0};
    bool visible{true};
    friend bool operator==(const LayoutTile&, const LayoutTile&) = default;
};

struct NamedLayout {
    std::string name;
    std::uint8_t size{0};
    std::vector<LayoutTile> tiles;
    friend bool operator==(const NamedLayout&, const NamedLayout&) = default;
};

struct GroupLayout {
    std::array<std::uint8_t, 32> group{};
    std::uint8_t size{0};
    std::vector<LayoutTile> tiles;
    std::uint32_t used_day{0};
    friend bool operator==(const GroupLayout&, const GroupLayout&) = default;
};

struct LayoutLists {
    std::vector<NamedLayout> named;
    std::vector<GroupLayout> groups;
    friend bool operator==(const LayoutLists&, const LayoutLists&) = default;
};

// "rect outside the stage" unless x, y <= 9999, w, h >= 1 and x + w, y + h <= 10000.
std::expected<LayoutTile, const char*> check_tile_rect(std::uint8_t slot, std::uint16_t x, std::uint16_t y,
                                                       std::uint16_t w, std::uint16_t h, std::uint8_t z, bool visible);
// "size out of range" (not 1 to 16), or "slots must be a permutation of 0..size". The tiles keep their order.
std::expected<void, const char*> check_layout_slots(std::uint8_t size, const std::vector<LayoutTile>& tiles);
// check_display_name's texts: "empty", "too long", "not in display-name form".
std::expected<std::string, const char*> check_layout_name(std::string_view name);

// Whether a named layout at `start` or later has a name confusable with `name` (`name` given first).
bool any_layout_name_matches(const std::vector<NamedLayout>& named, std::size_t start, std::string_view name);

// Strict reading with the name, group-key and rectangle checks; no shape, limit or uniqueness checks.
// A named, group or tile record may also be given as an array of its values in key order.
store::ReadResult<LayoutLists> read_layouts_file(std::string_view bytes);
// Every rule of the store: shapes, limits, unique names and group keys, group sizes of 2 or more.
bool layouts_are_consistent(const LayoutLists& lists);

std::string encode_layouts(const LayoutLists& lists);
store::StoreResult<void> write_layouts_file(const LayoutLists& lists, const std::filesystem::path& path);

struct LayoutsLoad {
    LayoutLists lists;
    store::LoadStatus status{store::LoadStatus::Missing};
};
// Every problem prints "Quillmere: the layouts file was unusable and starts empty".
LayoutsLoad load_layouts(const std::filesystem::path& path);

}  // namespace qm::portable
