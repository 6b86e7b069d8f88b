// Least-recently-used cache of decrypted lists, its capacity counted in lists
// (0 turns it off: no lookups, no upkeep, no insertion).
//
// A cached list remembers the list counter its entries reflect. It is
// trusted only while that counter equals the list's stored counter; any
// other counter evicts it. Entries may be fewer than the counter: entries
// whose record is gone and repeated entries of one item are not cached.
//
// Each cached list is one block (ids, payload bytes, metadata) shared by
// pointer: a hit hands out the block, not a copy of its items, and a block
// once handed out is never changed (a later append copies it first).
//
// No cached list ever serves a replaced or deleted item: the engine evicts
// every list holding such an item (EvictListsHolding).
//
// Not thread-safe; used by the engine's calling thread outside parallel
// regions.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/list_memo.h"
#include "engine/engine_types.h"

namespace tavrel {

// One item as it is added to a cached list.
struct CacheEntry {
  std::string item_id;
  std::vector<uint8_t> payload;
  std::string metadata;
};

// The items of one list in counter order. Item r's payload is bytes
// payload_offsets[r] .. payload_offsets[r + 1] of `payloads`, so a list
// whose rows all have one width is a single contiguous block.
struct CachedList {
  std::vector<std::string> item_ids;
  std::vector<std::string> metadata;
  std::vector<uint8_t> payloads;
  std::vector<uint64_t> payload_offsets{0};
  // False only when every item's record names this list. An item stands in
  // two lists only once re-added to another, and then its record names one
  // of them at most, so a request whose lists all say false repeats no item.
  bool may_share_items = true;
  // Filled by queries reading the block (a filter's memo), which stays
  // unchanged otherwise.
  mutable ListMemoSlot memo;

  size_t size() const { return item_ids.size(); }
  bool empty() const { return item_ids.empty(); }
  const uint8_t* Payload(size_t r) const { return payloads.data() + payload_offsets[r]; }
  uint64_t PayloadSize(size_t r) const { return payload_offsets[r + 1] - payload_offsets[r]; }
  void Append(const std::string& id, const uint8_t* payload, uint64_t payload_size, const std::string& text);
  // A block of the given entries, in order.
  static CachedList Of(const std::vector<CacheEntry>& entries);
  // Rows begin .. end of fetched `rows` as one block, the way every fetch
  // caches a list: ids and metadata texts from `rows`, row r's payload the
  // `width` bytes at payloads + r * stride. The caller has checked that
  // those rows and bytes exist.
  static std::shared_ptr<CachedList> OfFetched(const CandidateBatch& rows, uint64_t begin, uint64_t end,
                                               const uint8_t* payloads, uint64_t stride, uint64_t width,
                                               bool may_share_items);
};
using CachedListPtr = std::shared_ptr<const CachedList>;

// How a request splits into lists served from the cache and lists to fetch.
struct CacheSplit {
  std::vector<CachedListPtr> cache_hit;  // the block of each hit, in request order; never null
  std::vector<bool> hit_and_miss;        // per requested list: true = hit
  std::vector<uint32_t> cache_misses;    // missed list ids, in request order
  uint64_t hit_entry_count = 0;          // entries in cache_hit
};

class ListCache {
 public:
  explicit ListCache(uint64_t capacity = 0);

  uint64_t capacity() const { return capacity_; }
  bool enabled() const { return capacity_ != 0; }
  size_t size() const { return lists_.size(); }

  // The list ids held, most recently used first.
  std::vector<uint32_t> RecencyOrder() const { return {recency_.begin(), recency_.end()}; }
  // The block of a cached list without touching its recency; null when
  // the list is not cached.
  const CachedList* Peek(uint32_t list) const;

  // Splits a request. A cached list whose counter still matches is a hit
  // (moved to the front, its block shared); a stale one is evicted and
  // missed. An uncached list whose counter is 0 is a hit with no entries;
  // any other uncached list is a miss, announced on standard output as
  // "Token not found: <id>". Requires every id below counters.size().
  CacheSplit Split(const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counters);

  // Keeps a list in step with an added item that takes counter value
  // `counter` in it: appended when the cached list reflects exactly that
  // many entries, cached anew when the list was empty and is not cached,
  // otherwise the list is evicted (or, uncached, announced as above).
  void RecordAddedItem(uint32_t list, uint32_t counter, CacheEntry entry);

  // Caches a freshly fetched list that reflects `counter` entries, replacing
  // any copy; evicts the least recently used list when full. The caller may
  // keep reading the block but never changes it again.
  void InsertFetchedList(uint32_t list, uint32_t counter, std::shared_ptr<CachedList> block);
  void InsertFetchedList(uint32_t list, uint32_t counter, const std::vector<CacheEntry>& entries);

  // Evicts every cached list holding one of `ids`.
  void EvictListsHolding(const std::unordered_set<std::string_view>& ids);

  void Clear();

 private:
  struct Slot {
    std::shared_ptr<CachedList> block;  // shared with the batches being merged
    uint32_t counter = 0;               // the list counter the entries reflect
    std::list<uint32_t>::iterator position;
  };
  using Map = std::unordered_map<uint32_t, Slot>;

  void Touch(Slot& slot);
  void Evict(Map::iterator it);
  // Makes room for one more list and caches `list` at the front.
  Slot& Emplace(uint32_t list);

  uint64_t capacity_;
  std::list<uint32_t> recency_;  // front = most recently used
  Map lists_;
  CachedListPtr empty_;  // the block of every list with no entries
};

}  // namespace tavrel
