#pragma once
// A map from peer key to a stamped value that holds at most `capacity` keys: inserting a new key into a
// full map first evicts the entry with the oldest stamp (equal stamps: the smaller key in byte order).
// Lookups are logarithmic; an eviction walks the map once.

#include <cstddef>
#include <cstdint>
#include <map>

#include "proto/ids.hpp"

namespace qm::session::streamer {

template <class Value>
class BoundedKeyMap {
public:
    struct Entry {
        std::uint64_t time{0};
        Value value{};
    };

    explicit BoundedKeyMap(std::size_t capacity) : capacity_(capacity) {}

    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    bool contains(const proto::PeerId& key) const { return entries_.contains(key); }
    Entry* find(const proto::PeerId& key) {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    const Entry* find(const proto::PeerId& key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }

    // Inserts or re-stamps `key`; the value of an existing key is kept.
    Entry& touch(const proto::PeerId& key, std::uint64_t time) {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->second.time = time;
            return it->second;
        }
        if (capacity_ == 0) {
            scratch_ = Entry{time, Value{}};
            return scratch_;
        }
        if (entries_.size() >= capacity_) evict_oldest();
        return entries_.emplace(key, Entry{time, Value{}}).first->second;
    }

    void erase(const proto::PeerId& key) { entries_.erase(key); }
    void clear() { entries_.clear(); }
    template <class Pred>
    void erase_if(Pred pred) {
        std::erase_if(entries_, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    const std::map<proto::PeerId, Entry>& entries() const noexcept { return entries_; }

private:
    void evict_oldest() {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Keys iterate in byte order, so the first of equal stamps is the smaller key.
            if (it->second.time < oldest->second.time) oldest = it;
        }
        if (oldest != entries_.end()) entries_.erase(oldest);
    }

    std::size_t capacity_;
    std::map<proto::PeerId, Entry> entries_;
    Entry scratch_{};
};

}  // namespace qm::session::streamer
