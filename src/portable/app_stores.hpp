#pragma once
// The shared set of stores behind one mutex, its load at start, and the changes that the event forwarder
// and the command route make to the peer records.
//
// Every writer holds `AppStores::mutex` from its first read until its file is written, so saves of one file
// never overlap and every file matches the memory its writer installed.
//
// A store whose file exists but could not be read at start is "held": no save may replace that file until
// a read of it succeeds. Each change first re-reads a held store: still unreadable, the change is refused
// (answered with saveFailed) and nothing is written; readable again, the file's content is installed (or it
// is quarantined and the store starts empty) and the change goes ahead on that content.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/data_folder.hpp"
#include "portable/identity.hpp"
#include "portable/layouts.hpp"
#include "portable/peers.hpp"
#include "portable/seen_viewers.hpp"
#include "portable/settings/settings.hpp"

namespace qm::portable {

// The notices storage raises for the page, by their names there.
enum class StoreNotice : std::uint8_t {
    DataFolderInAppData,
    NewIdentity,
    SettingsReset,
    BlockListReset,
    KnownStreamersReset,
    KnownStreamersFull,
    BlockListFull,
    SaveFailed,
};
// "dataFolderInAppData", "newIdentity", "settingsReset", "blockListReset", "knownStreamersReset",
// "knownStreamersFull", "blockListFull", "saveFailed"
const char* store_notice_name(StoreNotice notice) noexcept;

// The stores the window's setup installs after start.
struct LateStores {
    std::filesystem::path layouts_path;
    LayoutLists layouts;
    bool layouts_held{false};
    std::filesystem::path seen_viewers_path;
    SeenViewerList seen_viewers;
    bool seen_viewers_held{false};
};

// The one marker of a live stream: present while a stream runs (the event forwarder creates it on the first
// status that is not offline and removes it on offline), with the seen-viewer counts of that stream.
struct StreamViewerTally {
    static constexpr std::uint64_t kMaxAddedPerStream = 16;
    std::uint64_t added{0};    // viewers newly added to the seen-viewer record during this stream
    std::uint32_t skipped{0};  // new viewers not added; stays at its largest value
    friend bool operator==(const StreamViewerTally&, const StreamViewerTally&) = default;
};

struct StoreData {
    std::filesystem::path settings_path;
    std::filesystem::path blocklist_path;
    std::filesystem::path known_streamers_path;
    settings::Settings settings;
    // The settings are not the saved file's (none, unusable or unreadable): their audio mode is still to be
    // chosen from the system's capability, which setup does once. A save of the settings clears it.
    bool settings_unsaved{true};
    bool game_audio_supported{true};
    BlockList block_list;
    KnownStreamers known_streamers;
    bool settings_held{false};
    bool block_list_held{false};
    bool known_streamers_held{false};
    std::optional<LateStores> late;  // absent: the layouts and seen viewers are not available yet
    std::optional<StreamViewerTally> stream_tally;  // present while a stream is live
};

struct AppStores {
    std::mutex mutex;
    StoreData data;
};

struct Identity {
    IdentityKey seed;
    proto::PeerId public_key;
};

struct LoadedStores {
    std::shared_ptr<AppStores> stores;
    DataFolder data_folder;
    std::vector<StoreNotice> startup_notices;  // dataFolderInAppData, newIdentity, settingsReset,
                                               // blockListReset, knownStreamersReset
    Identity identity;
};

// The identity key first (its failure is IdentityUnusable), then the settings, the block list and the
// known streamers, each starting empty or with defaults when its file cannot be used.
std::expected<LoadedStores, StartupStoreFailure> load_stores(const DataFolder& data_folder,
                                                             const IdentityContext& identity_context);

// Loads "layouts.json" and "seen_viewers.json" of the data folder (printing a line for each unusable one),
// then installs them under the lock.
void install_late_stores(AppStores& stores, const std::filesystem::path& data_folder);

// Re-reads a held store (see above); false while it is still unreadable. The caller holds the lock.
bool refresh_held_settings(StoreData& data);
bool refresh_held_block_list(StoreData& data);
bool refresh_held_known_streamers(StoreData& data);
bool refresh_held_layouts(StoreData& data);
bool refresh_held_seen_viewers(StoreData& data);

// For the writers that change one setting in memory first (the engine-command route, the link prompt, the
// bridge's caches): writes the current record; false, with nothing written, while the file is held or when
// the save fails. The caller holds the lock and keeps its change in memory either way.
bool save_settings_in_place(StoreData& data);

// The changes of the peer records, memory first, each taking the lock. Nothing, or one notice.
// Event persistKnownStreamer: an id that is not 64 lowercase hex, or a name not in display-name form, is
// ignored; a known id keeps its first name.
std::optional<StoreNotice> persist_known_streamer(AppStores& stores, std::string_view id_hex,
                                                  std::string_view name);
std::optional<StoreNotice> persist_block(AppStores& stores, const proto::PeerId& id);
// Command unblock, once handed to the engine; an id that is not blocked writes nothing.
std::optional<StoreNotice> unblock(AppStores& stores, const proto::PeerId& id);

// The forwarder's recording of a seen viewer: applied to a copy, saved when it changed anything, installed
// only after the save. Nothing when the store is not available yet or no stream is live. With the setting
// seenViewersEnabled off nothing changes; a known viewer is refreshed; a new one is added only once the
// share notice was shown and while fewer than 16 were added during this stream (else, and when the list is
// full, the tally's `skipped` counts it).
std::optional<StoreNotice> record_seen_viewer(AppStores& stores, const proto::PeerId& id,
                                              std::optional<std::string> name, std::uint32_t day);
std::optional<StoreNotice> forget_seen_viewer(AppStores& stores, const proto::PeerId& id);

// What the window's setup gets at start: the blocked ids in ascending order, and the known streamers in
// ascending order with each name cleaned once more; a name the cleaning refuses leaves its streamer out of
// the copy (the map keeps it).
struct StartupPeerCopy {
    std::vector<proto::PeerId> blocked;
    std::vector<KnownStreamerEntry> known_streamers;
};
StartupPeerCopy startup_peer_copy(AppStores& stores);

struct BlockedRow {
    proto::PeerId id;
    std::string name;  // the known streamer's name, else the seen viewer's, else empty
};
std::vector<BlockedRow> list_blocked(AppStores& stores);

}  // namespace qm::portable
