#include "media/excluded_windows.hpp"

#include <algorithm>
#include <mutex>

namespace qm::media {

namespace {

struct ExcludedSet {
    std::mutex mutex;
    std::vector<std::uint32_t> xids;
};

ExcludedSet& excluded() {
    static ExcludedSet* set = new ExcludedSet();  // read by capture threads until the process ends
    return *set;
}

}  // namespace

void exclude_window(std::uint32_t xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    if (std::find(set.xids.begin(), set.xids.end(), xid) == set.xids.end()) set.xids.push_back(xid);
}

void include_window(std::uint32_t xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    std::erase(set.xids, xid);
}

bool is_window_excluded(std::uint32_t xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    return std::find(set.xids.begin(), set.xids.end(), xid) != set.xids.end();
}

std::vector<std::uint32_t> excluded_windows() {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    return set.xids;
}

}  // namespace qm::media
