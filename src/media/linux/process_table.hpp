#pragma once
// The process table from /proc: each process's id, its parent's id and its executable's file name.
//
// The name is the last component of the /proc/<pid>/exe link (without a " (deleted)" suffix); where the link
// cannot be read (another user's process, a kernel thread) it is the kernel's short name from
// /proc/<pid>/stat. Processes that end while the table is read are left out; the table never fails, and an
// unreadable /proc gives an empty table.

#include <cstddef>
#include <string>

#include "media/sources.hpp"

namespace qm::media::linux_backend {

ProcessTable read_process_table(const std::string& proc_root = "/proc", std::size_t limit = kMaxProcesses);

}  // namespace qm::media::linux_backend
