#pragma once
// A keyed hash map with a capacity: inserting a key that is not present into a full table first removes
// the entry with the oldest time (`TimeOf` reads it from a value); a key already present is updated in
// place and removes nothing. Ties between oldest entries go to whichever the scan meets first.

#include <cstddef>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace qm::transport {

template <class K, class V, class Hash, class TimeOf>
class BoundedTable {
  public:
    explicit BoundedTable(std::size_t capacity) : capacity_(capacity) { map_.reserve(capacity); }

    V* find(const K& key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    const V* find(const K& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool contains(const K& key) const { return map_.contains(key); }

    // The entry of `key`, made from `make()` when absent (after the capacity rule).
    template <class Make>
    V& find_or_insert(const K& key, Make&& make) {
        if (auto it = map_.find(key); it != map_.end()) return it->second;
        if (!map_.empty() && map_.size() >= capacity_) evict_oldest();
        return map_.emplace(key, make()).first->second;
    }
    // Sets `key` to `value` (capacity rule when absent).
    void set(const K& key, V value) {
        find_or_insert(key, [&] { return value; }) = std::move(value);
    }
    void erase(const K& key) { map_.erase(key); }
    template <class Pred>
    void erase_if(Pred&& pred) {
        for (auto it = map_.begin(); it != map_.end();) {
            it = pred(it->second) ? map_.erase(it) : std::next(it);
        }
    }
    std::size_t size() const noexcept { return map_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    auto begin() { return map_.begin(); }
    auto end() { return map_.end(); }

  private:
    void evict_oldest() {
        auto oldest = map_.begin();
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            if (TimeOf{}(it->second) < TimeOf{}(oldest->second)) oldest = it;
        }
        map_.erase(oldest);
    }

    std::size_t capacity_;
    std::unordered_map<K, V, Hash> map_;
};

}  // namespace qm::transport
