/*
 * Merges key frame requests from all viewers into one paced stream of grants. Both requests and
 * ticks grant through the same function, so they share one last-grant stamp and a refresh also
 * delays the next request. The per-connection table is separate and does not influence grants.
 */
#include "session/streamer/keyframe_gate.hpp"

#include <algorithm>

#include "session/rate/saturating.hpp"

namespace qm::session::streamer {

namespace {
constexpr std::uint64_t kGrantSpacingUs = 1'000'000;
constexpr std::uint64_t kRefreshUs = 10'000'000;
}  // namespace

bool KeyframeGate::request(std::uint64_t now_us) noexcept {
    if (!granted || elapsed_us(now_us, last_grant_us) >= kGrantSpacingUs) {
        granted = true;
        last_grant_us = now_us;
        // One grant answers every request waiting so far. Requests at 0.2 s and 0.7 s after a
        // grant leave a single pending flag.
        pending = false;
        return true;
    }
    pending = true;
    return false;
}

bool KeyframeGate::tick(std::uint64_t now_us) noexcept {
    if (pending) {
        if (!granted || elapsed_us(now_us, last_grant_us) >= kGrantSpacingUs) return request(now_us);
        return false;
    }
    const std::uint64_t since = granted ? last_grant_us : media_start_us;
    if (elapsed_us(now_us, since) >= kRefreshUs) return request(now_us);
    return false;
}

void KeyframeGate::note_media_start(std::uint64_t now_us) noexcept {
    // Only the first start counts, so later calls cannot postpone the refresh.
    if (media_started) return;
    media_started = true;
    media_start_us = now_us;
}

// The reference holds only until the next window_for or forget, which may move entries. An
// existing window comes back unchanged; updating it is left to the caller.
KeyframeWindow& KeyframeGate::window_for(std::uint64_t conn_id, std::uint64_t now_us) {
    for (KeyframeWindow& w : table) {
        if (w.conn_id == conn_id) return w;
    }
    if (table.size() >= kKeyframeTableSize) {
        auto oldest = std::min_element(table.begin(), table.end(),
                                       [](const auto& a, const auto& b) { return a.last_us < b.last_us; });
        *oldest = table.back();
        table.pop_back();
    }
    table.push_back({conn_id, now_us, now_us, 0});
    return table.back();
}

void KeyframeGate::forget(std::uint64_t conn_id) {
    std::erase_if(table, [conn_id](const KeyframeWindow& w) { return w.conn_id == conn_id; });
}

}  // namespace qm::session::streamer
