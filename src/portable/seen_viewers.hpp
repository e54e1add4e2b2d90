#pragma once
// The viewers who have watched this user's streams: at most 1024, newest first, one per key, kept in
// "seen_viewers.json" (compact layout; "name" left out when there is none, "shareTrusted" only when true).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portable/store/json_reader.hpp"
#include "portable/store/store_error.hpp"
#include "proto/ids.hpp"

namespace qm::portable {

inline constexpr std::string_view kSeenViewersFileName = "seen_viewers.json";
inline constexpr std::uint64_t kSeenViewersLimit = 262144;
inline constexpr std::size_t kMaxSeenViewers = 1024;
inline constexpr std::uint32_t kEvictAfterDays = 30;

struct SeenViewer {
    std::optional<std::string> name;
    proto::PeerId id;
    std::uint32_t last_seen_day{0};
    bool share_trusted{false};
    friend bool operator==(const SeenViewer&, const SeenViewer&) = default;
};

using SeenViewerList = std::vector<SeenViewer>;

struct UpsertOutcome {
    enum class Tag : std::uint8_t { Added = 0, AddedEvicting = 1, Refreshed = 2, Full = 3 };
    Tag tag{Tag::Added};
    std::optional<proto::PeerId> evicted;  // AddedEvicting only
    friend bool operator==(const UpsertOutcome&, const UpsertOutcome&) = default;
};

std::optional<std::size_t> find_viewer_index(const SeenViewerList& list, const proto::PeerId& id);
// `position` must be below the list's length.
SeenViewer remove_viewer_at(SeenViewerList& list, std::size_t position);

// A known viewer keeps its first name and moves to position 0 with the new day. A new one is added at
// position 0; when the list is full the entry seen longest ago, and more than 30 days before `day`, makes
// room (on a tie the one nearer the end); without such an entry nothing changes (Full).
UpsertOutcome upsert_seen_viewer(SeenViewerList& list, const proto::PeerId& id, std::optional<std::string> name,
                                 std::uint32_t day);

store::ReadResult<SeenViewerList> read_seen_viewers_file(std::string_view bytes);
std::string encode_seen_viewers(std::span<const SeenViewer> viewers);
store::StoreResult<void> write_seen_viewers_file(std::span<const SeenViewer> viewers, const std::filesystem::path& path);

struct SeenViewersLoad {
    SeenViewerList list;
    store::LoadStatus status{store::LoadStatus::Missing};
};
// Every problem prints "Quillmere: the seen viewers file was unusable and starts empty".
SeenViewersLoad load_seen_viewers(const std::filesystem::path& path);

// The line a late store prints when its file was unusable.
void print_store_unusable(std::string_view store_name);

}  // namespace qm::portable
