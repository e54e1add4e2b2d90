/*
 * Keeps one mutex-guarded, process-wide list of X11 window ids to leave out of captures. An entry
 * stays listed only while its switch is on or its holder count is above zero, and the calls that
 * clear either condition prune the list before they unlock. Presence alone therefore answers
 * whether a window is excluded.
 */
#include "media/excluded_windows.hpp"

#include <algorithm>
#include <mutex>

namespace qm::media {

namespace {

struct Excluded {
    std::uint32_t xid;
    bool switched;          // exclude_window, until include_window
    std::uint32_t holders;  // live WindowExclusions
};

struct ExcludedSet {
    std::mutex mutex;
    std::vector<Excluded> windows;

    // Finds or adds, so the caller must hold the mutex. The reference must not be used after the
    // vector grows or is pruned.
    Excluded& entry(std::uint32_t xid) {
        auto found =
            std::find_if(windows.begin(), windows.end(), [&](const Excluded& e) { return e.xid == xid; });
        if (found != windows.end()) return *found;
        return windows.emplace_back(Excluded{xid, false, 0});
    }
    void forget_unused() {
        std::erase_if(windows, [](const Excluded& e) { return !e.switched && e.holders == 0; });
    }
};

ExcludedSet& excluded() {
    static ExcludedSet* set = new ExcludedSet();  // read by capture threads until the process ends
    return *set;
}

}  // namespace

void exclude_window(std::uint32_t xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    set.entry(xid).switched = true;
}

void include_window(std::uint32_t xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    // An id that was not listed is added here for a moment and pruned by the next call.
    set.entry(xid).switched = false;
    set.forget_unused();
}

bool is_window_excluded(std::uint32_t xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    return std::any_of(set.windows.begin(), set.windows.end(),
                       [&](const Excluded& e) { return e.xid == xid; });
}

std::vector<std::uint32_t> excluded_windows() {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    std::vector<std::uint32_t> xids;
    xids.reserve(set.windows.size());
    for (const auto& e : set.windows) xids.push_back(e.xid);
    return xids;
}

WindowExclusion::WindowExclusion(std::uint32_t xid) : xid_(xid) {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    ++set.entry(xid).holders;
}

WindowExclusion::~WindowExclusion() {
    auto& set = excluded();
    std::lock_guard lock(set.mutex);
    Excluded& e = set.entry(xid_);
    // With two holders of one id, the first destruction leaves a count of 1 and the window stays
    // out.
    if (e.holders > 0) --e.holders;
    set.forget_unused();
}

}  // namespace qm::media
