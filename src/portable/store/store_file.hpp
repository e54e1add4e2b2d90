#pragma once
// Reading and saving whole store files.
//
// Guarantees:
// - `read_store_file` never follows a link at the file's own name, never opens anything but a regular
//   file, never holds more than limit + 1 bytes of the file, and tells a missing file (or folder on the
//   way) apart from one that exists but cannot be read.
// - `write_tmp_and_replace` writes the bytes under the ".tmp" companion (created exclusively, never through
//   a link), commits them with fsync, renames the copy over the target and commits the folder. At every
//   moment the target is the whole old file or the whole new one; after a failure no ".tmp" is left.
// - Two saves of the same file must not overlap (they share the ".tmp" name); callers serialise them.
//
// Errors (StoreError::Io, op and the path it names):
//   "remove stale" (.tmp), "create" (.tmp), "write" (.tmp), "flush" (.tmp), "replace" (target),
//   "encode" (target: empty bytes, "the store could not be encoded"),
//   "refuse oversize save" (target: "{length} bytes, more than the {limit}-byte limit"),
//   "forget" (the file that could not be deleted).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "portable/store/store_error.hpp"

namespace qm::portable::store {

struct NoFile {
    friend bool operator==(const NoFile&, const NoFile&) = default;
};

// The file's bytes, no file, or TooLarge / Unreadable.
using FileRead = std::variant<std::string, NoFile, LoadProblem>;

FileRead read_store_file(const std::filesystem::path& path, std::uint64_t limit);

StoreResult<void> save_store_file(const std::filesystem::path& path, std::string_view bytes, std::uint64_t limit);

StoreResult<void> write_tmp_and_replace(const std::filesystem::path& path, std::string_view bytes);

// rename(2) of source onto target, then fsync of the target's folder; op "replace" naming the target.
StoreResult<void> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves the file to its ".bad" companion, replacing an older one; failures are ignored.
void quarantine_bad_file(const std::filesystem::path& path);

// The same folder, the final component with `suffix` appended ("settings.json" -> "settings.json.tmp").
std::filesystem::path sibling_path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Deletes the file whatever its mode; a missing file is success. Op "forget".
StoreResult<void> forget_file(const std::filesystem::path& path);

// Copies `source` into the new file `target` (created exclusively, 0600, committed with fsync); a failed
// copy leaves no target. The errno of the failing call.
std::expected<void, int> copy_file_exclusive(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

}  // namespace qm::portable::store
