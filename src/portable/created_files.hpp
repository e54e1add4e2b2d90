#pragma once
// "created.json": what the application has started or finished creating on this PC beyond its store files
// (the link registration, what an update leaves behind), and on which day. One item per kind, in the order
// the kinds were first recorded; the pretty layout.
//
// `update_created_file` reads the ledger, sets one kind's state and day, and writes it back. A ledger that
// cannot be used is moved aside as ".bad" and replaced by one holding only the new record; one that exists
// but cannot be read stops the update with Io "read" and stays as it was. Updates are serialised, within
// the process and across processes, by an flock on the ".lock" companion held around the whole update.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "portable/store/json_reader.hpp"
#include "portable/store/store_error.hpp"

namespace qm::portable {

inline constexpr std::string_view kCreatedFileName = "created.json";
inline constexpr std::uint64_t kCreatedLimit = 16384;

enum class CreatedKind : std::uint8_t { LinkRegistration = 0, StartupEntry = 1, UpdateLeftover = 2 };
enum class CreatedState : std::uint8_t { Pending = 0, Created = 1 };

struct CreatedItem {
    CreatedKind kind{CreatedKind::LinkRegistration};
    CreatedState state{CreatedState::Pending};
    std::uint32_t day{0};
    friend bool operator==(const CreatedItem&, const CreatedItem&) = default;
};

store::ReadResult<std::vector<CreatedItem>> read_created_file(std::string_view bytes);
std::string encode_created_file(const std::vector<CreatedItem>& items);

store::StoreResult<void> update_created_file(const std::filesystem::path& path, CreatedKind kind, CreatedState state,
                                             std::uint32_t day);

}  // namespace qm::portable
