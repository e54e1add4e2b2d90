#pragma once
// "settings.json": read as version 1 (upgraded) or 2, written as version 2 with all 26 keys in the pretty
// layout. Reading is strict: one object, each key at most once, no key the version does not declare, every
// value by its rule; absent keys take their defaults, null is accepted only where a setting may be none.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "portable/settings/settings.hpp"
#include "portable/store/json_reader.hpp"
#include "portable/store/store_error.hpp"
#include "portable/store/versioned_load.hpp"

namespace qm::portable::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::uint64_t kSettingsLimit = 65536;

store::ReadResult<Settings> read_settings_v1(std::string_view bytes);
store::ReadResult<Settings> read_settings_v2(std::string_view bytes);

inline constexpr store::VersionReader<Settings> kSettingsReaders[] = {{1, read_settings_v1}, {2, read_settings_v2}};

// The version-2 file's bytes.
std::string encode_settings(const Settings& settings);
// Saved with the 65536-byte limit; the caller holds the stores' lock.
store::StoreResult<void> write_settings_file(const Settings& settings, const std::filesystem::path& path);

store::LoadOutcome<Settings> load_settings(const std::filesystem::path& path);

}  // namespace qm::portable::settings
