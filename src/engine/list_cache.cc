/*
 * Keeps decrypted lists in an unordered map keyed by list id, with a std::list of ids ordering
 * them by recency; each slot stores its iterator into that list, so Touch and Evict need no
 * search. Split sorts a request into hits and misses by comparing each slot's counter with the
 * caller's counters. RecordAddedItem keeps a cached list in step with one appended item, and
 * InsertFetchedList stores blocks that Of or OfFetched built after a fetch. Blocks travel as
 * shared pointers, and one still held elsewhere is copied before an append.
 */
#include "engine/list_cache.h"

#include <iostream>
#include <utility>

namespace tavrel {

namespace {

// Writes one line to standard output for every uncached list with a nonzero counter.
void AnnounceMiss(uint32_t list) { std::cout << "Token not found: " << list << std::endl; }

}  // namespace

void CachedList::Append(const std::string& id, const uint8_t* payload, uint64_t payload_size,
                        const std::string& text) {
  item_ids.push_back(id);
  metadata.push_back(text);
  payloads.insert(payloads.end(), payload, payload + payload_size);
  // Offsets are end positions after the leading 0: payloads of 5 then 3 bytes give {0, 5, 8}.
  payload_offsets.push_back(payloads.size());
}

CachedList CachedList::Of(const std::vector<CacheEntry>& entries) {
  CachedList block;
  for (const CacheEntry& e : entries) block.Append(e.item_id, e.payload.data(), e.payload.size(), e.metadata);
  return block;
}

std::shared_ptr<CachedList> CachedList::OfFetched(const CandidateBatch& rows, uint64_t begin, uint64_t end,
                                                  const uint8_t* payloads, uint64_t stride, uint64_t width,
                                                  bool may_share_items) {
  auto block = std::make_shared<CachedList>();
  block->may_share_items = may_share_items;
  if (end <= begin) return block;
  const uint64_t n = end - begin;
  block->item_ids.assign(rows.item_ids.begin() + begin, rows.item_ids.begin() + end);
  block->metadata.assign(rows.metadata.begin() + begin, rows.metadata.begin() + end);
  // Equal stride and width mean the rows are contiguous, so one copy does it; with stride 16 and
  // width 12, each row's last 4 bytes are left out.
  if (stride == width) {
    block->payloads.assign(payloads + begin * width, payloads + end * width);
  } else {
    block->payloads.reserve(n * width);
    for (uint64_t r = begin; r < end; ++r) {
      block->payloads.insert(block->payloads.end(), payloads + r * stride, payloads + r * stride + width);
    }
  }
  block->payload_offsets.resize(n + 1);
  // Uniform width gives offsets r * width: 3 rows of 4 bytes give {0, 4, 8, 12}.
  for (uint64_t r = 0; r <= n; ++r) block->payload_offsets[r] = r * width;
  return block;
}

namespace {

std::shared_ptr<CachedList> NoItems() {
  auto block = std::make_shared<CachedList>();
  block->may_share_items = false;
  return block;
}

}  // namespace

ListCache::ListCache(uint64_t capacity) : capacity_(capacity), empty_(NoItems()) { lists_.max_load_factor(1.0f); }

const CachedList* ListCache::Peek(uint32_t list) const {
  auto it = lists_.find(list);
  return it == lists_.end() ? nullptr : it->second.block.get();
}

// Splice moves the node without invalidating it, so the iterator stored in the slot stays valid.
void ListCache::Touch(Slot& slot) { recency_.splice(recency_.begin(), recency_, slot.position); }

void ListCache::Evict(Map::iterator it) {
  recency_.erase(it->second.position);
  lists_.erase(it);
}

ListCache::Slot& ListCache::Emplace(uint32_t list) {
  // Only called for a list not yet in the map; the least recently used list at the back makes
  // room.
  if (lists_.size() >= capacity_ && !recency_.empty()) Evict(lists_.find(recency_.back()));
  recency_.push_front(list);
  Slot& slot = lists_[list];
  slot.position = recency_.begin();
  return slot;
}

CacheSplit ListCache::Split(const std::vector<uint32_t>& lists, const std::vector<uint32_t>& counters) {
  CacheSplit split;
  split.hit_and_miss.reserve(lists.size());
  if (!enabled()) {
    split.hit_and_miss.assign(lists.size(), false);
    split.cache_misses = lists;
    return split;
  }
  for (uint32_t list : lists) {
    auto it = lists_.find(list);
    if (it != lists_.end()) {
      Touch(it->second);
      // A counter mismatch falls through to Evict and a miss, without the announcement.
      if (it->second.counter == counters[list]) {
        split.hit_entry_count += it->second.block->size();
        split.cache_hit.push_back(it->second.block);
        split.hit_and_miss.push_back(true);
        continue;
      }
      Evict(it);
    } else if (counters[list] == 0) {
      split.cache_hit.push_back(empty_);
      split.hit_and_miss.push_back(true);
      continue;
    } else {
      AnnounceMiss(list);
    }
    split.hit_and_miss.push_back(false);
    split.cache_misses.push_back(list);
  }
  return split;
}

void ListCache::RecordAddedItem(uint32_t list, uint32_t counter, CacheEntry entry) {
  if (!enabled()) return;
  auto it = lists_.find(list);
  if (it != lists_.end()) {
    Slot& slot = it->second;
    Touch(slot);
    if (slot.counter == counter) {
      // A block someone still reads is left as it is: the append goes to a copy.
      if (slot.block.use_count() != 1) slot.block = std::make_shared<CachedList>(*slot.block);
      slot.block->Append(entry.item_id, entry.payload.data(), entry.payload.size(), entry.metadata);
      // The slot now reflects one more entry: a slot at 4 taking the item with counter 4 moves to
      // 5.
      slot.counter = counter + 1;
    } else {
      Evict(it);
    }
    return;
  }
  // Earlier entries of this list are unknown, so nothing is cached.
  if (counter != 0) {
    AnnounceMiss(list);
    return;
  }
  Slot& slot = Emplace(list);
  slot.block = NoItems();  // an added item's record names the list it is added to
  slot.block->Append(entry.item_id, entry.payload.data(), entry.payload.size(), entry.metadata);
  slot.counter = 1;
}

void ListCache::InsertFetchedList(uint32_t list, uint32_t counter, std::shared_ptr<CachedList> block) {
  if (!enabled()) return;
  auto it = lists_.find(list);
  // The comma expression touches an existing slot; a new one goes through Emplace and may evict.
  Slot& slot = it != lists_.end() ? (Touch(it->second), it->second) : Emplace(list);
  slot.block = std::move(block);
  slot.counter = counter;
}

void ListCache::InsertFetchedList(uint32_t list, uint32_t counter, const std::vector<CacheEntry>& entries) {
  if (!enabled()) return;
  InsertFetchedList(list, counter, std::make_shared<CachedList>(CachedList::Of(entries)));
}

void ListCache::EvictListsHolding(const std::unordered_set<std::string_view>& ids) {
  if (ids.empty()) return;
  for (auto it = lists_.begin(); it != lists_.end();) {
    bool holds = false;
    // Scans every id of every cached block, so the cost grows with all cached items.
    for (const std::string& id : it->second.block->item_ids) {
      if (ids.count(id) != 0) {
        holds = true;
        break;
      }
    }
    if (holds) {
      recency_.erase(it->second.position);
      // Erase returns the next iterator, which keeps the loop going over the remaining lists.
      it = lists_.erase(it);
    } else {
      ++it;
    }
  }
}

// Blocks already handed out stay alive through their shared pointers; empty_ is kept.
void ListCache::Clear() {
  lists_.clear();
  recency_.clear();
}

}  // namespace tavrel
