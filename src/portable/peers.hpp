#pragma once
// The known streamers (key to the name they had when first remembered) and the block list (keys), both
// capped at 1024 entries, iterated in ascending byte order of the keys, kept in "known_streamers.json" and
// "blocklist.json" (pretty layout, written without a size test: their entry limits bound them).

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "portable/store/json_reader.hpp"
#include "portable/store/store_error.hpp"
#include "portable/store/versioned_load.hpp"
#include "proto/ids.hpp"

namespace qm::portable {

inline constexpr std::string_view kKnownStreamersFileName = "known_streamers.json";
inline constexpr std::string_view kBlockListFileName = "blocklist.json";
inline constexpr std::uint64_t kKnownStreamersLimit = 262144;
inline constexpr std::uint64_t kBlockListLimit = 131072;
inline constexpr std::size_t kMaxPeerRecords = 1024;

using KnownStreamers = std::map<proto::PeerId, std::string>;
using BlockList = std::set<proto::PeerId>;

struct KnownStreamerEntry {
    proto::PeerId id;
    std::string name;
};
using KnownStreamersFile = std::vector<KnownStreamerEntry>;  // in file order
using BlockListFile = std::vector<proto::PeerId>;

store::ReadResult<KnownStreamersFile> read_known_streamers_file(std::string_view bytes);
store::ReadResult<BlockListFile> read_blocklist_file(std::string_view bytes);

std::string encode_known_streamers(const KnownStreamers& streamers);
std::string encode_blocklist(const BlockList& blocked);
store::StoreResult<void> write_known_streamers_file(const KnownStreamers& streamers, const std::filesystem::path& path);
store::StoreResult<void> write_blocklist_file(const BlockList& blocked, const std::filesystem::path& path);

// The versioned loads, with more than 1024 entries or a repeated id counting as Malformed.
store::LoadOutcome<KnownStreamers> load_known_streamers(const std::filesystem::path& path);
store::LoadOutcome<BlockList> load_blocklist(const std::filesystem::path& path);

}  // namespace qm::portable
