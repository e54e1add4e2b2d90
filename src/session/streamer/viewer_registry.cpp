/*
 * Keeps the sets of known viewer keys and adds up how long each key has watched. start_watch opens
 * an interval in the key's entry and stop_watch adds its length to the total, so time accumulates
 * over several intervals. The trust sets are read only to leave out keys that need no counting.
 */
#include "session/streamer/viewer_registry.hpp"

#include "session/rate/saturating.hpp"

namespace qm::session::streamer {

bool CappedKeySet::insert(const proto::PeerId& key) {
    if (keys_.contains(key)) return true;
    if (keys_.size() > kMaxTrustKeys - 1) return false;
    keys_.insert(key);
    return true;
}

void ViewerRegistry::remove_key(const proto::PeerId& key) {
    stored_trusted.erase(key);
    trusted.erase(key);
    trust_reported.erase(key);
    promoted_keys.erase(key);
    watch.erase(key);
}

void ViewerRegistry::clear_stream_parts() {
    trusted.clear();
    trust_reported.clear();
    promoted_keys.clear();
    watch.clear();
}

void ViewerRegistry::clear_all() {
    stored_seen.clear();
    stored_trusted.clear();
    clear_stream_parts();
}

void ViewerRegistry::start_watch(const proto::PeerId& key, std::uint64_t now_us) {
    auto it = watch.find(key);
    if (it == watch.end()) {
        if (promoted_keys.contains(key) || (stored_seen.contains(key) && is_known(key))) return;
        if (watch.size() >= kWatchSoftLimit) {
            auto victim = watch.end();
            for (auto w = watch.begin(); w != watch.end(); ++w) {
                // Active entries are never evicted, so the map can grow past 64 while all of them
                // are running.
                if (w->second.active) continue;
                if (victim == watch.end() || w->second.total_us < victim->second.total_us) victim = w;
            }
            if (victim != watch.end()) watch.erase(victim);
        }
        it = watch.emplace(key, WatchEntry{}).first;
    }
    // A second start during a running interval keeps the first start time, so no watched time is
    // lost.
    if (!it->second.active) {
        it->second.active = true;
        it->second.since_us = now_us;
    }
}

void ViewerRegistry::stop_watch(const proto::PeerId& key, std::uint64_t now_us) {
    auto it = watch.find(key);
    // A repeated stop adds nothing, because the first one cleared the active flag.
    if (it == watch.end() || !it->second.active) return;
    it->second.total_us = sat_add(it->second.total_us, elapsed_us(now_us, it->second.since_us));
    it->second.active = false;
}

}  // namespace qm::session::streamer
