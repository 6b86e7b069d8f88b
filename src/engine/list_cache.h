// Least-recently-used cache of decrypted lists, its capacity counted in lists
// (0 turns it off: no lookups, no upkeep, no insertion).
//
// A cached list remembers the list counter its entries reflect. It is
// trusted only while that counter equals the list's stored counter; any
// other counter evicts it. Entries may be fewer than the counter: entries
// whose record is gone and repeated entries of one item are not cached.
//
// No cached list ever serves a replaced or deleted item: the engine evicts
// every list holding such an item (EvictListsHolding).
//
// Not thread-safe; used by the engine's calling thread outside parallel
// regions.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrel {

struct CacheEntry {
  std::string item_id;
  std::vector<uint8_t> payload;
  std::string metadata;
};

// How a request splits into lists served from the cache and lists to fetch.
struct CacheSplit {
  std::vector<std::vector<CacheEntry>> cache_hit;  // entries of each hit, in request order
  std::vector<bool> hit_and_miss;                  // per requested list: true = hit
  std::vector<uint32_t> cache_misses;              // missed list ids, in request order
  uint64_t hit_entry_count = 0;                    // entries in cache_hit
};

class ListCache {
 public:
  explicit ListCache(uint64_t capacity = 0) : capacity_(capacity) { lists_.max_load_factor(1.0f); }

  uint64_t capacity() const { return capacity_; }
  bool enabled() const { return capacity_ != 0; }
  size_t size() const { return lists_.size(); }

  // The list ids held, most recently used first.
  std::vector<uint32_t> RecencyOrder() const { return {recency_.begin(), recency_.end()}; }
  // The entries of a cached list without touching its recency; null when
  // the list is not cached.
  const std::vector<CacheEntry>* Peek(uint32_t list) const;

  // Splits a request. A cached list whose counter still matches is a hit
  // (moved to the front, entries copied); a stale one is evicted and missed.
  // An uncached list whose counter is 0 is a hit with no entries; any other
  // uncached list is a miss, announced on standard output as
  // "Token not found: <id>". Requires every id below counters.size().
  CacheSplit Split(const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counters);

  // Keeps a list in step with an added item that takes counter value
  // `counter` in it: appended when the cached list reflects exactly that
  // many entries, cached anew when the list was empty and is not cached,
  // otherwise the list is evicted (or, uncached, announced as above).
  void RecordAddedItem(uint32_t list, uint32_t counter, CacheEntry entry);

  // Caches a freshly fetched list that reflects `counter` entries, replacing
  // any copy; evicts the least recently used list when full.
  void InsertFetchedList(uint32_t list, uint32_t counter, std::vector<CacheEntry> entries);

  // Evicts every cached list holding one of `ids`.
  void EvictListsHolding(const std::unordered_set<std::string_view>& ids);

  void Clear();

 private:
  struct CachedList {
    std::vector<CacheEntry> entries;
    uint32_t counter = 0;  // the list counter the entries reflect
    std::list<uint32_t>::iterator position;
  };
  using Map = std::unordered_map<uint32_t, CachedList>;

  void Touch(CachedList& cached);
  void Evict(Map::iterator it);
  // Makes room for one more list and caches `list` at the front.
  CachedList& Emplace(uint32_t list);

  uint64_t capacity_;
  std::list<uint32_t> recency_;  // front = most recently used
  Map lists_;
};

}  // namespace tavrel
