/*
 * Keeps the list of seen viewers ordered by latest sighting and moves it to and from its file.
 * upsert_seen_viewer maintains the order by putting the viewer it touches at the front, and evicts
 * an old entry when the list is full. Loading checks the size and the uniqueness of ids but keeps
 * the file's order as it stands. The file also holds the message printer that the layouts loader
 * shares.
 */
#include "portable/seen_viewers.hpp"

#include <algorithm>
#include <cstdio>

#include "portable/names.hpp"
#include "portable/store/json_writer.hpp"
#include "portable/store/store_file.hpp"
#include "portable/store/versioned_load.hpp"
#include "portable/text_util.hpp"

namespace qm::portable {

using store::Fields;
using store::JsonNode;
using store::Read;

// A plain scan from the front. The index it returns is good only until the next insert or erase,
// as both shift positions.
std::optional<std::size_t> find_viewer_index(const SeenViewerList& list, const proto::PeerId& id) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id) return i;
    }
    return std::nullopt;
}

SeenViewer remove_viewer_at(SeenViewerList& list, std::size_t position) {
    // at() throws std::out_of_range for a bad position, before anything is changed. The entry is
    // moved out first because erase destroys or overwrites its place.
    SeenViewer out = std::move(list.at(position));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    return out;
}

UpsertOutcome upsert_seen_viewer(SeenViewerList& list, const proto::PeerId& id, std::optional<std::string> name,
                                 std::uint32_t day) {
    if (const auto found = find_viewer_index(list, id)) {
        // Taking out the whole entry keeps its name and share_trusted; the name passed in is
        // ignored, even if the stored entry has none.
        SeenViewer viewer = remove_viewer_at(list, *found);
        viewer.last_seen_day = day;
        list.insert(list.begin(), std::move(viewer));
        return {UpsertOutcome::Tag::Refreshed, std::nullopt};
    }
    SeenViewer added{std::move(name), id, day, false};
    if (list.size() < kMaxSeenViewers) {
        list.insert(list.begin(), std::move(added));
        return {UpsertOutcome::Tag::Added, std::nullopt};
    }
    // Without the guard, day 10 minus 30 would wrap to a huge unsigned number and make nearly
    // every entry look old. A threshold of 0 lets none qualify.
    const std::uint32_t threshold = day < kEvictAfterDays ? 0 : day - kEvictAfterDays;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // On day 100 the threshold is 70, so an entry last seen on day 69 may go and one on day 70
        // stays. The <= lets a later index win a tie: with day 40 at 5 and 9, 9 is chosen.
        if (list[i].last_seen_day < threshold && (!chosen || list[i].last_seen_day <= list[*chosen].last_seen_day))
            chosen = i;
    }
    if (!chosen) return {UpsertOutcome::Tag::Full, std::nullopt};
    // Removal comes before the insert, which would shift the chosen index by one and push the list
    // past its limit.
    const SeenViewer evicted = remove_viewer_at(list, *chosen);
    list.insert(list.begin(), std::move(added));
    return {UpsertOutcome::Tag::AddedEvicting, evicted.id};
}

store::ReadResult<SeenViewerList> read_seen_viewers_file(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) -> Read<SeenViewerList> {
        QM_READ_TRY(fields, Fields::of(root));
        QM_READ_TRY(version, store::require_unsigned(fields, "version", UINT32_MAX));
        (void)version;
        QM_READ_TRY(entries, store::require_array(fields, "viewers"));
        SeenViewerList list;
        for (const JsonNode& entry : *entries) {
            QM_READ_TRY(e, Fields::of(entry));
            SeenViewer viewer;
            QM_READ_TRY(id_node, e.require("id"));
            QM_READ_TRY(id, read_json_peer_id(*id_node));
            viewer.id = id;
            // An absent name and a null both mean no name, but an empty string is an error.
            if (const JsonNode* name = e.optional("name"); name && !store::is_null(*name)) {
                QM_READ_TRY(text, read_json_display_name(*name));
                viewer.name = std::move(text);
            }
            QM_READ_TRY(day, store::require_unsigned(e, "lastSeenDay", UINT32_MAX));
            viewer.last_seen_day = static_cast<std::uint32_t>(day);
            // When the key is absent the flag keeps its default of false, matching the encoder,
            // which writes it only when true.
            if (const JsonNode* trusted = e.optional("shareTrusted")) {
                QM_READ_TRY(flag, store::read_bool(*trusted));
                viewer.share_trusted = flag;
            }
            QM_READ_CHECK(e.finish());
            list.push_back(std::move(viewer));
        }
        QM_READ_CHECK(fields.finish());
        return list;
    });
}

std::string encode_seen_viewers(std::span<const SeenViewer> viewers) {
    store::JsonWriter w(store::JsonLayout::Compact);
    w.begin_object().field("version", 1u).key("viewers").begin_array();
    for (const SeenViewer& v : viewers) {
        w.begin_object().field("id", std::string_view(encode_hex_lower(v.id.bytes)));
        if (v.name) w.field("name", std::string_view(*v.name));
        w.field("lastSeenDay", v.last_seen_day);
        if (v.share_trusted) w.field("shareTrusted", true);
        w.end_object();
    }
    w.end_array().end_object();
    return std::move(w).take();
}

store::StoreResult<void> write_seen_viewers_file(std::span<const SeenViewer> viewers, const std::filesystem::path& path) {
    return store::save_store_file(path, encode_seen_viewers(viewers), kSeenViewersLimit);
}

// Takes its own copy because sorting reorders it. Sorting brings equal ids together, so comparing
// neighbours is enough: B, A, B becomes A, B, B.
static bool has_unique_ids(std::vector<proto::PeerId> ids) {
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

SeenViewersLoad load_seen_viewers(const std::filesystem::path& path) {
    static constexpr store::VersionReader<SeenViewerList> kReaders[] = {{1, read_seen_viewers_file}};
    auto outcome = store::versioned_load<SeenViewerList>(
        path, kSeenViewersLimit, std::span<const store::VersionReader<SeenViewerList>>(kReaders),
        [](const SeenViewerList& list) {
            if (list.size() > kMaxSeenViewers) return false;
            std::vector<proto::PeerId> ids;
            // Only the ids are copied, so the check leaves the viewers in their order.
            for (const auto& v : list) ids.push_back(v.id);
            return has_unique_ids(std::move(ids));
        });
    SeenViewersLoad load;
    load.status = store::status_of(outcome);
    // Any other outcome leaves the list empty, and all but a missing file are reported.
    if (auto* list = std::get_if<SeenViewerList>(&outcome)) {
        load.list = std::move(*list);
    } else if (load.status != store::LoadStatus::Missing) {
        print_store_unusable("seen viewers");
    }
    return load;
}

void print_store_unusable(std::string_view store_name) {
    // The line is built whole so that a single fwrite call writes it.
    const std::string line = "Quillmere: the " + std::string(store_name) + " file was unusable and starts empty\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qm::portable
