#pragma once
// The keys the streamer knows: seen and trusted in earlier streams (copied from the settings when a stream
// starts), trusted during this stream, and how long each key has watched (a key that watched 10 minutes is
// promoted to trusted).
//
// Guarantees: the trust sets refuse new keys beyond 1,024; the watch map evicts its inactive entry with the
// least watch time once it holds 64.

#include <cstdint>
#include <map>
#include <set>

#include "proto/ids.hpp"

namespace qm::session::streamer {

inline constexpr std::size_t kMaxTrustKeys = 1024;
inline constexpr std::size_t kWatchSoftLimit = 64;

struct WatchEntry {
    bool active{false};
    std::uint64_t since_us{0};
    std::uint64_t total_us{0};
    bool promoted{false};
};

// A set that takes no new key once it holds more than 1,023.
class CappedKeySet {
public:
    bool contains(const proto::PeerId& key) const { return keys_.contains(key); }
    // False when the set is full and the key is new.
    bool insert(const proto::PeerId& key);
    void erase(const proto::PeerId& key) { keys_.erase(key); }
    void clear() { keys_.clear(); }
    std::size_t size() const noexcept { return keys_.size(); }

private:
    std::set<proto::PeerId> keys_;
};

struct ViewerRegistry {
    std::set<proto::PeerId> stored_seen;
    std::set<proto::PeerId> stored_trusted;
    CappedKeySet trusted;
    CappedKeySet trust_reported;
    CappedKeySet promoted_keys;
    std::map<proto::PeerId, WatchEntry> watch;

    bool is_known(const proto::PeerId& key) const { return stored_trusted.contains(key) || trusted.contains(key); }

    // Every part but stored_seen forgets the key.
    void remove_key(const proto::PeerId& key);
    // The parts of this stream only; the stored sets stay.
    void clear_stream_parts();
    void clear_all();

    void start_watch(const proto::PeerId& key, std::uint64_t now_us);
    // Closes the running interval of an active entry.
    void stop_watch(const proto::PeerId& key, std::uint64_t now_us);
};

}  // namespace qm::session::streamer
