#pragma once
// A process and all its descendants, read from /proc.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

namespace qm::media {

// The parent process id from the text of /proc/<pid>/stat, or -1 when it cannot be read (the command name
// may hold spaces and parentheses, so the fields are counted from the last ')').
pid_t parent_from_stat(std::string_view stat) noexcept;

// `root` and every process below it at the moment of the call. Empty when root does not exist.
std::set<std::uint32_t> process_tree(std::uint32_t root, const std::filesystem::path& proc = "/proc");

}  // namespace qm::media
