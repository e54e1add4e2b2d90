#pragma once
// Paces the encoder's key frames: at most one grant a second for all viewers together, a pending request
// served by the first tick a second after the last grant, a grant every 10 s without requests; and a table
// of per-connection request windows (at most 256 entries).

#include <cstdint>
#include <vector>

namespace qm::session::streamer {

inline constexpr std::size_t kKeyframeTableSize = 256;

struct KeyframeWindow {
    std::uint64_t conn_id{0};
    std::uint64_t window_start_us{0};
    std::uint64_t last_us{0};
    std::uint32_t count{0};
};

struct KeyframeGate {
    bool granted{false};
    std::uint64_t last_grant_us{0};
    bool pending{false};
    bool media_started{false};
    std::uint64_t media_start_us{0};
    std::vector<KeyframeWindow> table;

    void clear() { *this = KeyframeGate{}; }

    // Grants when none was granted yet or the last grant is at least 1 s old (true: ask the encoder);
    // otherwise leaves the request pending.
    bool request(std::uint64_t now_us) noexcept;

    // The tick's rule: a pending request a second after the last grant, or a refresh 10 s after the last
    // grant (after the media start when none was made).
    bool tick(std::uint64_t now_us) noexcept;

    void note_media_start(std::uint64_t now_us) noexcept;

    // The connection's window, made when absent; a full table first loses the entry with the smallest
    // last_us (the first such), whose place the table's last entry takes.
    KeyframeWindow& window_for(std::uint64_t conn_id, std::uint64_t now_us);

    // Removes the connection's entries, keeping the order of the others.
    void forget(std::uint64_t conn_id);
};

}  // namespace qm::session::streamer
