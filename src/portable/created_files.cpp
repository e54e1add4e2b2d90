/*
 * Encodes, decodes and updates the ledger of created items. An update loads the ledger through
 * read_created_file, sets or appends one record, and saves what encode_created_file makes of the
 * list. It holds the process mutex and the file lock from before the load until after the save, so
 * no other update can slip in between and lose a record. Kinds and states are stored by name, and
 * two tables shared by reader and encoder translate them.
 */
#include "portable/created_files.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <mutex>

#include "portable/store/json_writer.hpp"
#include "portable/store/store_file.hpp"
#include "portable/store/versioned_load.hpp"
#include "sys/unique_fd.hpp"

namespace qm::portable {

namespace {

using sys::UniqueFd;

using store::Fault;
using store::Fields;
using store::JsonNode;
using store::Read;

// Must stay in the order of CreatedKind: the reader casts a name's index to the enum, and the
// encoder indexes the table with the enum value. "startupEntry" is at index 1 because StartupEntry
// is 1.
constexpr std::array<std::string_view, 3> kKinds = {"linkRegistration", "startupEntry", "updateLeftover"};
constexpr std::array<std::string_view, 2> kStates = {"pending", "created"};

template <std::size_t N>
Read<std::uint8_t> read_name(const JsonNode& node, const std::array<std::string_view, N>& names) {
    QM_READ_TRY(text, store::read_string(node));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<std::uint8_t>(i);
    }
    return std::unexpected(Fault{"unknown variant `" + text + "`", node.token});
}

std::mutex& ledger_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

store::ReadResult<std::vector<CreatedItem>> read_created_file(std::string_view bytes) {
    return store::read_document(bytes, [](const JsonNode& root) -> Read<std::vector<CreatedItem>> {
        QM_READ_TRY(fields, Fields::of(root));
        // The number must be present and fit in 32 bits, but it is not compared here; the table in
        // update_created_file ties this reader to version 1.
        QM_READ_TRY(version, store::require_unsigned(fields, "version", UINT32_MAX));
        (void)version;
        QM_READ_TRY(entries, store::require_array(fields, "items"));
        std::vector<CreatedItem> items;
        for (const JsonNode& entry : *entries) {
            QM_READ_TRY(e, Fields::of(entry));
            QM_READ_TRY(kind_node, e.require("kind"));
            QM_READ_TRY(kind, read_name(*kind_node, kKinds));
            QM_READ_TRY(state_node, e.require("state"));
            QM_READ_TRY(state, read_name(*state_node, kStates));
            QM_READ_TRY(day, store::require_unsigned(e, "day", UINT32_MAX));
            QM_READ_CHECK(e.finish());
            // The casts lose nothing: read_name returns only indexes of its table, and the day was
            // limited to UINT32_MAX.
            items.push_back({static_cast<CreatedKind>(kind), static_cast<CreatedState>(state), static_cast<std::uint32_t>(day)});
        }
        QM_READ_CHECK(fields.finish());
        return items;
    });
}

std::string encode_created_file(const std::vector<CreatedItem>& items) {
    store::JsonWriter w(store::JsonLayout::Pretty);
    w.begin_object().field("version", 1u).key("items").begin_array();
    for (const auto& item : items) {
        w.begin_object()
            .field("kind", kKinds[static_cast<std::size_t>(item.kind)])
            .field("state", kStates[static_cast<std::size_t>(item.state)])
            .field("day", item.day)
            .end_object();
    }
    w.end_array().end_object();
    return std::move(w).take();
}

store::StoreResult<void> update_created_file(const std::filesystem::path& path, CreatedKind kind, CreatedState state,
                                             std::uint32_t day) {
    std::lock_guard in_process(ledger_mutex());
    const auto lock_path = store::sibling_path_with_suffix(path, ".lock");
    // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep
    // the flock after this update ends.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return std::unexpected(store::StoreError::io_errno("lock", errno, lock_path));

    static constexpr store::VersionReader<std::vector<CreatedItem>> kReaders[] = {{1, read_created_file}};
    auto outcome = store::versioned_load<std::vector<CreatedItem>>(
        path, kCreatedLimit, std::span<const store::VersionReader<std::vector<CreatedItem>>>(kReaders),
        [](const std::vector<CreatedItem>& items) {
            // Refuses a list that names a kind twice, since read_created_file accepts one; the
            // second item finds its slot already true. The array needs one slot for each
            // CreatedKind.
            std::array<bool, 3> seen{};
            for (const auto& item : items) {
                if (std::exchange(seen[static_cast<std::size_t>(item.kind)], true)) return false;
            }
            return true;
        });
    std::vector<CreatedItem> items;
    if (auto* loaded = std::get_if<std::vector<CreatedItem>>(&outcome)) {
        items = std::move(*loaded);
    } else if (auto* problem = std::get_if<store::LoadProblem>(&outcome)) {
        // Only an unreadable file ends the update. After any other problem, or with no file,
        // `items` stays empty and the save below writes just the new record.
        if (const auto* unreadable = std::get_if<store::Unreadable>(problem))
            return std::unexpected(store::StoreError::io("read", store::SystemError::of_kind(unreadable->kind), path));
    }
    bool found = false;
    // A known kind is changed in place and keeps its position; a kind not yet listed goes to the
    // end.
    for (auto& item : items) {
        if (item.kind == kind) {
            item.state = state;
            item.day = day;
            found = true;
        }
    }
    if (!found) items.push_back({kind, state, day});
    return store::save_store_file(path, encode_created_file(items), kCreatedLimit);
}

}  // namespace qm::portable
