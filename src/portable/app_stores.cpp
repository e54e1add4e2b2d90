/*
 * Loads the application's saved data at start-up and keeps memory and files in step afterwards.
 * load_stores() needs a usable identity, then reads settings, block list and known streamers;
 * install_late_stores() adds layouts and seen viewers, and until then code that uses those two
 * skips them. A store whose file could not be read is held: it runs on defaults, and changes to it
 * are turned down until a re-read succeeds, so the file is not overwritten. Functions that take
 * AppStores lock its mutex themselves; those that take StoreData leave that to the caller.
 */
#include "portable/app_stores.hpp"

#include <limits>

#include "portable/names.hpp"
#include "portable/settings/settings_file.hpp"
#include "proto/text/sanitize.hpp"

namespace qm::portable {

namespace {

using store::LoadStatus;

// What a start-up load leaves: the value (or the default), whether the file must be kept, whether to warn.
template <class T>
struct Absorbed {
    T value{};
    // False for a missing file too, which makes first-start settings count as unsaved.
    bool loaded{false};
    bool held{false};
    bool reset{false};
};

template <class T>
Absorbed<T> absorb(store::LoadOutcome<T> outcome, T fallback) {
    // A missing file is a normal first start, so it gives the default without a warning. An
    // unreadable one is held as well as warned about, because a later read may still succeed. Any
    // other status warns but does not hold, so the next save replaces the file.
    Absorbed<T> out;
    out.value = std::move(fallback);
    switch (store::status_of(outcome)) {
        case LoadStatus::Loaded:
            out.value = std::move(std::get<T>(outcome));
            out.loaded = true;
            break;
        case LoadStatus::Missing:
            break;
        case LoadStatus::Unreadable:
            out.held = true;
            out.reset = true;
            break;
        default:
            out.reset = true;
            break;
    }
    return out;
}

// Re-reads a held store with `load`; installs what it finds unless the file is still unreadable.
template <class T, class Load>
bool refresh(bool& held, T& value, const std::filesystem::path& path, Load load, T fallback) {
    // True tells the caller that the store may be written. A successful re-read replaces the value
    // in memory, so a change has to be applied after this call, not before it.
    if (!held) return true;
    auto outcome = load(path);
    if (store::status_of(outcome) == LoadStatus::Unreadable) return false;
    held = false;
    // A file that has gone missing or holds no usable value gives the fallback, as at start-up,
    // but raises no notice here.
    value = std::holds_alternative<T>(outcome) ? std::move(std::get<T>(outcome)) : std::move(fallback);
    return true;
}

}  // namespace

const char* store_notice_name(StoreNotice notice) noexcept {
    switch (notice) {
        case StoreNotice::DataFolderInAppData:
            return "dataFolderInAppData";
        case StoreNotice::NewIdentity:
            return "newIdentity";
        case StoreNotice::SettingsReset:
            return "settingsReset";
        case StoreNotice::BlockListReset:
            return "blockListReset";
        case StoreNotice::KnownStreamersReset:
            return "knownStreamersReset";
        case StoreNotice::KnownStreamersFull:
            return "knownStreamersFull";
        case StoreNotice::BlockListFull:
            return "blockListFull";
        case StoreNotice::SaveFailed:
            return "saveFailed";
    }
    // Reached only by a value outside the enumerators, so the result is never null.
    return "saveFailed";
}

std::expected<LoadedStores, StartupStoreFailure> load_stores(const DataFolder& data_folder,
                                                             const IdentityContext& identity_context) {
    // Comes first because an unusable identity ends start-up before any store is read. A store
    // that does not load never ends it; at worst it falls back to defaults and adds a notice.
    auto key = load_identity_key(data_folder.path, identity_context);
    if (!key)
        return std::unexpected(
            StartupStoreFailure{StartupStoreFailure::Kind::IdentityUnusable, std::move(key.error())});

    LoadedStores out;
    out.data_folder = data_folder;
    if (data_folder.kind == DataFolderKind::AppData)
        out.startup_notices.push_back(StoreNotice::DataFolderInAppData);
    if (key->origin == IdentityOrigin::Replaced) out.startup_notices.push_back(StoreNotice::NewIdentity);
    // The public key and the seed are both taken before the wipe below clears this copy of the
    // key.
    out.identity.public_key = identity_public_key(key->key);
    out.identity.seed = key->key;
    key->key.wipe();

    out.stores = std::make_shared<AppStores>();
    // Filled without the mutex, since no one else has the pointer yet.
    StoreData& d = out.stores->data;
    d.settings_path = data_folder.path / settings::kSettingsFileName;
    d.blocklist_path = data_folder.path / kBlockListFileName;
    d.known_streamers_path = data_folder.path / kKnownStreamersFileName;

    auto s = absorb(settings::load_settings(d.settings_path), settings::Settings{});
    d.settings = std::move(s.value);
    // Also true after a missing file, where no notice is raised: the defaults then exist only in
    // memory.
    d.settings_unsaved = !s.loaded;
    d.settings_held = s.held;
    auto b = absorb(load_blocklist(d.blocklist_path), BlockList{});
    d.block_list = std::move(b.value);
    d.block_list_held = b.held;
    auto k = absorb(load_known_streamers(d.known_streamers_path), KnownStreamers{});
    d.known_streamers = std::move(k.value);
    d.known_streamers_held = k.held;
    d.game_audio_supported = true;

    if (s.reset) out.startup_notices.push_back(StoreNotice::SettingsReset);
    if (b.reset) out.startup_notices.push_back(StoreNotice::BlockListReset);
    if (k.reset) out.startup_notices.push_back(StoreNotice::KnownStreamersReset);
    return out;
}

// Both files are read before the mutex is taken, so disk access does not hold up other users of
// the stores; only the finished result is moved in under it. An unreadable file is marked held,
// without a notice.
void install_late_stores(AppStores& stores, const std::filesystem::path& data_folder) {
    LateStores late;
    late.layouts_path = data_folder / kLayoutsFileName;
    late.seen_viewers_path = data_folder / kSeenViewersFileName;
    auto layouts = load_layouts(late.layouts_path);
    late.layouts = std::move(layouts.lists);
    late.layouts_held = layouts.status == LoadStatus::Unreadable;
    auto seen = load_seen_viewers(late.seen_viewers_path);
    late.seen_viewers = std::move(seen.list);
    late.seen_viewers_held = seen.status == LoadStatus::Unreadable;
    std::lock_guard lock(stores.mutex);
    stores.data.late = std::move(late);
}

// Does by hand what refresh() does for the lists, because settings_unsaved has to follow the
// outcome as well. Settings edited in memory while held are replaced by what the re-read gives.
bool refresh_held_settings(StoreData& d) {
    if (!d.settings_held) return true;
    auto outcome = settings::load_settings(d.settings_path);
    const auto status = store::status_of(outcome);
    if (status == LoadStatus::Unreadable) return false;
    d.settings_held = false;
    d.settings_unsaved = status != LoadStatus::Loaded;
    d.settings = status == LoadStatus::Loaded ? std::move(std::get<settings::Settings>(outcome))
                                              : settings::Settings{};
    return true;
}

// Fails while the store is held, without touching the file, so refresh_held_settings() has to
// succeed first.
bool save_settings_in_place(StoreData& d) {
    return !d.settings_held && settings::write_settings_file(d.settings, d.settings_path).has_value();
}

bool refresh_held_block_list(StoreData& d) {
    return refresh(d.block_list_held, d.block_list, d.blocklist_path, load_blocklist, BlockList{});
}

bool refresh_held_known_streamers(StoreData& d) {
    return refresh(d.known_streamers_held, d.known_streamers, d.known_streamers_path, load_known_streamers,
                   KnownStreamers{});
}

// True before the late stores are installed, as nothing is held then. The loader returns a list
// next to its status, so the list is taken for any status but Unreadable, with no fallback of its
// own.
bool refresh_held_layouts(StoreData& d) {
    if (!d.late || !d.late->layouts_held) return true;
    auto load = load_layouts(d.late->layouts_path);
    if (load.status == LoadStatus::Unreadable) return false;
    d.late->layouts_held = false;
    d.late->layouts = std::move(load.lists);
    return true;
}

bool refresh_held_seen_viewers(StoreData& d) {
    if (!d.late || !d.late->seen_viewers_held) return true;
    auto load = load_seen_viewers(d.late->seen_viewers_path);
    if (load.status == LoadStatus::Unreadable) return false;
    d.late->seen_viewers_held = false;
    d.late->seen_viewers = std::move(load.list);
    return true;
}

// Adds a streamer once: a known id keeps its stored name and causes no write. An id or name that
// fails its check is ignored, so an empty result means nothing to report, not that something was
// saved.
std::optional<StoreNotice> persist_known_streamer(AppStores& stores, std::string_view id_hex,
                                                  std::string_view name) {
    auto id = proto::parse_peer_id_hex(id_hex);
    if (!id) return std::nullopt;
    auto checked = check_display_name(name);
    if (!checked) return std::nullopt;
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!refresh_held_known_streamers(d)) return StoreNotice::SaveFailed;
    if (d.known_streamers.contains(*id)) return std::nullopt;
    // Tested after the lookup, so a full list raises no notice for a streamer already in it.
    if (d.known_streamers.size() >= kMaxPeerRecords) return StoreNotice::KnownStreamersFull;
    d.known_streamers.emplace(*id, std::move(*checked));
    if (!write_known_streamers_file(d.known_streamers, d.known_streamers_path))
        return StoreNotice::SaveFailed;
    return std::nullopt;
}

// The id enters the set before the write, so the block holds in memory even when SaveFailed is
// returned. An id already blocked causes no write.
std::optional<StoreNotice> persist_block(AppStores& stores, const proto::PeerId& id) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!refresh_held_block_list(d)) return StoreNotice::SaveFailed;
    if (d.block_list.contains(id)) return std::nullopt;
    if (d.block_list.size() >= kMaxPeerRecords) return StoreNotice::BlockListFull;
    d.block_list.insert(id);
    if (!write_blocklist_file(d.block_list, d.blocklist_path)) return StoreNotice::SaveFailed;
    return std::nullopt;
}

std::optional<StoreNotice> unblock(AppStores& stores, const proto::PeerId& id) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!refresh_held_block_list(d)) return StoreNotice::SaveFailed;
    // An id that was not blocked ends here, before the file is rewritten for nothing.
    if (d.block_list.erase(id) == 0) return std::nullopt;
    if (!write_blocklist_file(d.block_list, d.blocklist_path)) return StoreNotice::SaveFailed;
    return std::nullopt;
}

namespace {

// Writes first and installs second, the reverse of the block list, so after a failed write memory
// keeps the list it had. An unchanged copy returns early, which lets callers pass theirs
// unconditionally. d.late must be set.
std::optional<StoreNotice> save_seen_copy(StoreData& d, SeenViewerList copy) {
    if (copy == d.late->seen_viewers) return std::nullopt;
    if (!write_seen_viewers_file(copy, d.late->seen_viewers_path)) return StoreNotice::SaveFailed;
    d.late->seen_viewers = std::move(copy);
    return std::nullopt;
}

}  // namespace

// Edits a copy and leaves storing it to save_seen_copy(). A viewer already listed is updated
// whatever the limits. A new one needs the share notice to have been shown, room under the
// per-stream cap and room in the list; otherwise it is only counted as skipped.
std::optional<StoreNotice> record_seen_viewer(AppStores& stores, const proto::PeerId& id,
                                              std::optional<std::string> name, std::uint32_t day) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!d.late || !d.stream_tally) return std::nullopt;
    if (!refresh_held_seen_viewers(d)) return StoreNotice::SaveFailed;
    // A hello name is cleaned to 126 bytes, a stored one to 64: a name the file could not read back would
    // cost the whole list at the next start, so it is kept in the stored form or not at all.
    if (name) {
        auto stored = proto::text::sanitize_display_text(*name, proto::text::NameLimit::Bytes64);
        name = stored && check_display_name(*stored) ? std::move(stored) : std::nullopt;
    }
    SeenViewerList copy = d.late->seen_viewers;
    StreamViewerTally& tally = *d.stream_tally;
    auto skip = [&tally] {
        // Stays at 4294967295 instead of wrapping round to 0.
        if (tally.skipped != std::numeric_limits<std::uint32_t>::max()) ++tally.skipped;
    };
    if (d.settings.seen_viewers_enabled) {
        if (find_viewer_index(copy, id)) {
            upsert_seen_viewer(copy, id, std::move(name), day);
        } else if (!d.settings.share_notice_shown || tally.added >= StreamViewerTally::kMaxAddedPerStream) {
            skip();
        } else if (upsert_seen_viewer(copy, id, std::move(name), day).tag == UpsertOutcome::Tag::Full) {
            skip();
        } else {
            // The condition above has already done the insert, so only the count is left.
            ++tally.added;
        }
    }
    return save_seen_copy(d, std::move(copy));
}

std::optional<StoreNotice> forget_seen_viewer(AppStores& stores, const proto::PeerId& id) {
    std::lock_guard lock(stores.mutex);
    StoreData& d = stores.data;
    if (!d.late) return std::nullopt;
    if (!refresh_held_seen_viewers(d)) return StoreNotice::SaveFailed;
    SeenViewerList copy = d.late->seen_viewers;
    // An id that is not listed leaves the copy equal to the original, and then nothing is written.
    if (const auto at = find_viewer_index(copy, id)) remove_viewer_at(copy, *at);
    return save_seen_copy(d, std::move(copy));
}

// A snapshot, so the caller can go on without the lock. A streamer whose name cannot be cleaned is
// left out, while blocked ids are all copied.
StartupPeerCopy startup_peer_copy(AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    StartupPeerCopy copy;
    copy.blocked.assign(stores.data.block_list.begin(), stores.data.block_list.end());
    for (const auto& [id, name] : stores.data.known_streamers) {
        if (auto cleaned = proto::text::sanitize_display_text(name, proto::text::NameLimit::Bytes64))
            copy.known_streamers.push_back({id, std::move(*cleaned)});
    }
    return copy;
}

// Gives one row per blocked id. A known streamer's name wins over a seen viewer's, and an id found
// in neither list still gets its row, without a name.
std::vector<BlockedRow> list_blocked(AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    const StoreData& d = stores.data;
    std::vector<BlockedRow> rows;
    for (const auto& id : d.block_list) {
        BlockedRow row{id, {}};
        if (const auto known = d.known_streamers.find(id); known != d.known_streamers.end()) {
            row.name = known->second;
        } else if (d.late) {
            if (const auto at = find_viewer_index(d.late->seen_viewers, id);
                at && d.late->seen_viewers[*at].name)
                row.name = *d.late->seen_viewers[*at].name;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qm::portable
