/*
 * Builds a table of processes by listing the numeric directories under a proc root. For each one,
 * `parse_stat` supplies the parent and a short name, and `exe_name` a better name where the link
 * can be read. An entry is stored only if its stat text parses.
 */
#include "media/linux/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace qm::media::linux_backend {
namespace {

// Digits only, to the very end, so names such as "self" are refused.
bool parse_pid(std::string_view text, std::uint32_t& pid) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size();
}

// Reads a small file relative to a directory descriptor; empty on any failure.
std::string read_small(int dir_fd, const char* name) {
    std::string text;
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The size is tested before appending, so the text can pass 8192 by up to one buffer; a
        // read error keeps what came before it.
        if (n <= 0 || text.size() > 8192) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// "pid (comm) state ppid ...": the short name may itself hold spaces and parentheses, so the fields are
// found after the last ')'.
bool parse_stat(std::string_view stat, std::string& comm, std::uint32_t& parent) {
    // From "42 (a) b) S 7" this takes "a) b" as the name and 7 as the parent; stopping at the
    // first ')' would shift every later field.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    comm.assign(stat.substr(open + 1, close - open - 1));
    std::string_view rest = stat.substr(close + 1);
    // " S 1234 ..."
    const auto state_at = rest.find_first_not_of(' ');
    if (state_at == std::string_view::npos) return false;
    // The state is a single letter, so one step passes it.
    rest = rest.substr(state_at + 1);
    const auto ppid_at = rest.find_first_not_of(' ');
    if (ppid_at == std::string_view::npos) return false;
    rest = rest.substr(ppid_at);
    const auto ppid_end = rest.find(' ');
    return parse_pid(rest.substr(0, ppid_end), parent);
}

std::string exe_name(int dir_fd) {
    char target[4096];
    // readlinkat writes no terminator; the returned length alone bounds the path.
    const ssize_t n = ::readlinkat(dir_fd, "exe", target, sizeof target - 1);
    if (n <= 0) return {};
    std::string_view path(target, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    // The kernel appends this when the file was removed or replaced while running; left in, it
    // would become part of the name.
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

ProcessTable read_process_table(const std::string& proc_root, std::size_t limit) {
    ProcessTable table;
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return table;
    // The limit counts stored entries, not directories looked at.
    while (table.size() < limit) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::uint32_t pid = 0;
        if (!parse_pid(entry->d_name, pid)) continue;
        // Both reads go through this descriptor, so they concern the same process even if it ends
        // and its id is reused in between.
        const int pid_fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pid_fd < 0) continue;  // ended meanwhile
        ProcessEntry process;
        process.pid = pid;
        std::string comm;
        if (parse_stat(read_small(pid_fd, "stat"), comm, process.parent)) {
            process.exe = exe_name(pid_fd);
            // `comm` is the fallback, so the exe link is tried first.
            if (process.exe.empty()) process.exe = std::move(comm);
            table.emplace(pid, std::move(process));
        }
        ::close(pid_fd);
    }
    ::closedir(dir);
    return table;
}

}  // namespace qm::media::linux_backend
