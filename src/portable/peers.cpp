/*
 * Loads and saves two peer stores, the known streamers and the block list. The readers produce
 * vectors in file order, the load functions test those for size and repeated ids, and only then
 * build the sorted map or set that callers get. Saving takes the map or set directly, so the
 * encoded entries come out in key order whatever order the file had before.
 */
#include "portable/peers.hpp"

#include "portable/names.hpp"
#include "portable/store/json_writer.hpp"
#include "portable/store/store_file.hpp"
#include "portable/text_util.hpp"

namespace qm::portable {

using store::Fields;
using store::JsonNode;
using store::Read;

// Repeated ids pass through here untouched. Returning a map at this stage would drop the later
// entry and hide the repeat from the check in load_known_streamers.
store::ReadResult<KnownStreamersFile> read_known_streamers_file(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) -> Read<KnownStreamersFile> {
        QM_READ_TRY(fields, Fields::of(root));
        QM_READ_TRY(version, store::require_unsigned(fields, "version", UINT32_MAX));
        (void)version;
        QM_READ_TRY(entries, store::require_array(fields, "streamers"));
        KnownStreamersFile out;
        for (const JsonNode& entry : *entries) {
            QM_READ_TRY(e, Fields::of(entry));
            // The id and name are checked by the shared readers, so one bad entry fails the whole
            // document; none is skipped.
            QM_READ_TRY(id_node, e.require("id"));
            QM_READ_TRY(id, read_json_peer_id(*id_node));
            QM_READ_TRY(name_node, e.require("name"));
            QM_READ_TRY(name, read_json_display_name(*name_node));
            QM_READ_CHECK(e.finish());
            out.push_back({id, std::move(name)});
        }
        QM_READ_CHECK(fields.finish());
        return out;
    });
}

store::ReadResult<BlockListFile> read_blocklist_file(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) -> Read<BlockListFile> {
        QM_READ_TRY(fields, Fields::of(root));
        QM_READ_TRY(version, store::require_unsigned(fields, "version", UINT32_MAX));
        (void)version;
        QM_READ_TRY(entries, store::require_array(fields, "blocked"));
        BlockListFile out;
        for (const JsonNode& entry : *entries) {
            // An entry here is a bare id string, not an object with fields.
            QM_READ_TRY(id, read_json_peer_id(entry));
            out.push_back(id);
        }
        QM_READ_CHECK(fields.finish());
        return out;
    });
}

std::string encode_known_streamers(const KnownStreamers& streamers) {
    store::JsonWriter w(store::JsonLayout::Pretty);
    w.begin_object().field("version", 1u).key("streamers").begin_array();
    for (const auto& [id, name] : streamers)
        w.begin_object().field("id", std::string_view(encode_hex_lower(id.bytes))).field("name", std::string_view(name)).end_object();
    w.end_array().end_object();
    return std::move(w).take();
}

std::string encode_blocklist(const BlockList& blocked) {
    store::JsonWriter w(store::JsonLayout::Pretty);
    w.begin_object().field("version", 1u).key("blocked").begin_array();
    // The view refers to a temporary that lives until the end of the full expression, so it must
    // be used within this statement.
    for (const auto& id : blocked) w.value(std::string_view(encode_hex_lower(id.bytes)));
    w.end_array().end_object();
    return std::move(w).take();
}

store::StoreResult<void> write_known_streamers_file(const KnownStreamers& streamers, const std::filesystem::path& path) {
    return store::write_tmp_and_replace(path, encode_known_streamers(streamers));
}

store::StoreResult<void> write_blocklist_file(const BlockList& blocked, const std::filesystem::path& path) {
    return store::write_tmp_and_replace(path, encode_blocklist(blocked));
}

store::LoadOutcome<KnownStreamers> load_known_streamers(const std::filesystem::path& path) {
    static constexpr store::VersionReader<KnownStreamersFile> kReaders[] = {{1, read_known_streamers_file}};
    auto outcome = store::versioned_load<KnownStreamersFile>(
        path, kKnownStreamersLimit, std::span<const store::VersionReader<KnownStreamersFile>>(kReaders),
        [](const KnownStreamersFile& file) {
            // Exactly 1024 entries pass and 1025 fail. Testing this first avoids building the id
            // set for an oversized list.
            if (file.size() > kMaxPeerRecords) return false;
            std::set<proto::PeerId> ids;
            for (const auto& e : file) {
                if (!ids.insert(e.id).second) return false;
            }
            return true;
        });
    if (auto* file = std::get_if<KnownStreamersFile>(&outcome)) {
        KnownStreamers map;
        // The ids are known to be unique by now, so emplace drops no entry. Moving the names is
        // fine because the vector is not used again.
        for (auto& e : *file) map.emplace(e.id, std::move(e.name));
        return map;
    }
    // The outcome is typed on the file vector, so its other cases have to be carried over to the
    // map's outcome type one by one. The std::get below relies on a problem being the only case
    // left.
    if (std::holds_alternative<store::NoFile>(outcome)) return store::NoFile{};
    return std::get<store::LoadProblem>(outcome);
}

store::LoadOutcome<BlockList> load_blocklist(const std::filesystem::path& path) {
    static constexpr store::VersionReader<BlockListFile> kReaders[] = {{1, read_blocklist_file}};
    auto outcome = store::versioned_load<BlockListFile>(
        path, kBlockListLimit, std::span<const store::VersionReader<BlockListFile>>(kReaders),
        [](const BlockListFile& file) {
            // A set drops repeats, so a smaller set reveals them: ids A, B, A give a set of 2
            // against a file of 3, and the load fails.
            return file.size() <= kMaxPeerRecords && BlockList(file.begin(), file.end()).size() == file.size();
        });
    if (auto* file = std::get_if<BlockListFile>(&outcome)) return BlockList(file->begin(), file->end());
    if (std::holds_alternative<store::NoFile>(outcome)) return store::NoFile{};
    return std::get<store::LoadProblem>(outcome);
}

}  // namespace qm::portable
