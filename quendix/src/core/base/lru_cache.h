#ifndef QUENDIX_SRC_CORE_BASE_LRU_CACHE_H_
#define QUENDIX_SRC_CORE_BASE_LRU_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace zq {

// A bounded map in recency order: the most recently stored or looked-up pair
// first. No locking: each user keeps it on one thread or under its own mutex.
template <typename K, typename V>
class LruCache {
 public:
  using Entry = std::pair<K, V>;
  using Entries = std::list<Entry>;

  explicit LruCache(uint32_t capacity = 0) : capacity_(capacity) {}

  // Replaces a present key's value and makes it the most recent; evicts the
  // least recent pairs beyond the capacity (capacity 0 keeps nothing).
  void Put(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
    entries_.emplace_front(key, std::move(value));
    index_[key] = entries_.begin();
    Trim();
  }

  // Moves the value out and forgets the key; false (out untouched) when absent.
  bool Take(const K& key, V* out) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    *out = std::move(it->second->second);
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The value in place without changing the order; null when absent.
  const V* Peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Forgets the key; false when absent.
  bool Erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Makes a present pair the most recent and returns its value in place;
  // null when absent. The pointer is valid until the pair leaves the cache.
  V* Find(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  void SetCapacity(uint32_t capacity) {
    capacity_ = capacity;
    Trim();
  }

  // All pairs, most recent first; the cache is left empty with its capacity.
  Entries Drain() {
    Entries out;
    out.swap(entries_);
    index_.clear();
    return out;
  }

  // Most recent first.
  const Entries& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return entries_.empty(); }

 private:
  void Trim() {
    while (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  Entries entries_;
  std::unordered_map<K, typename Entries::iterator> index_;
  uint32_t capacity_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_LRU_CACHE_H_
