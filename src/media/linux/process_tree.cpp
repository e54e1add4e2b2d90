/*
 * Finds a process and all its descendants from one pass over the proc directory. The pass records
 * each process under its parent's id, since stat names only the parent, and a walk from the root
 * then follows those links downwards.
 */
#include "media/linux/process_tree.hpp"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace qm::media {

// Searching for the last ')' steps over a short name that holds parentheses or spaces. Text that
// does not fit gives -1, which no real parent has.
pid_t parent_from_stat(std::string_view stat) noexcept {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return -1;
    std::string_view rest = stat.substr(close + 1);  // " S 1234 ..."
    auto skip_spaces = [&] {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    };
    skip_spaces();
    if (rest.empty()) return -1;
    rest.remove_prefix(1);  // the state letter
    skip_spaces();
    pid_t parent = -1;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // The number may be followed by more fields, so unlike a directory name it need not fill the
    // text.
    if (error != std::errc() || end == rest.data()) return -1;
    return parent;
}

std::set<std::uint32_t> process_tree(std::uint32_t root, const std::filesystem::path& proc) {
    std::multimap<std::uint32_t, std::uint32_t> children;
    bool root_seen = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc, error)) {
        const std::string name = entry.path().filename().string();
        std::uint32_t pid = 0;
        auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        std::ifstream in(entry.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const pid_t parent = parent_from_stat(text.str());
        if (parent < 0) continue;  // gone meanwhile
        if (pid == root) root_seen = true;
        children.emplace(static_cast<std::uint32_t>(parent), pid);
    }
    std::set<std::uint32_t> tree;
    // A root that was not found gives an empty set, not a set holding just the root.
    if (!root_seen) return tree;
    std::vector<std::uint32_t> open{root};
    while (!open.empty()) {
        const std::uint32_t pid = open.back();
        open.pop_back();
        // Inserting first makes each id expand once, so links that form a loop, possible as the
        // processes are not read at one instant, cannot keep the walk going. With 11 and 12 under
        // 10, and 13 under 11, root 10 gives {10, 11, 12, 13}.
        if (!tree.insert(pid).second) continue;
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) open.push_back(it->second);
    }
    return tree;
}

}  // namespace qm::media
