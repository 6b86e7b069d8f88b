#include "engine/list_cache.h"

#include <iostream>
#include <utility>

namespace tavrel {

namespace {

void AnnounceMiss(uint32_t list) { std::cout << "Token not found: " << list << std::endl; }

}  // namespace

const std::vector<CacheEntry>* ListCache::Peek(uint32_t list) const {
  auto it = lists_.find(list);
  return it == lists_.end() ? nullptr : &it->second.entries;
}

void ListCache::Touch(CachedList& cached) { recency_.splice(recency_.begin(), recency_, cached.position); }

void ListCache::Evict(Map::iterator it) {
  recency_.erase(it->second.position);
  lists_.erase(it);
}

ListCache::CachedList& ListCache::Emplace(uint32_t list) {
  if (lists_.size() >= capacity_ && !recency_.empty()) Evict(lists_.find(recency_.back()));
  recency_.push_front(list);
  CachedList& cached = lists_[list];
  cached.position = recency_.begin();
  return cached;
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
      if (it->second.counter == counters[list]) {
        split.hit_entry_count += it->second.entries.size();
        split.cache_hit.push_back(it->second.entries);
        split.hit_and_miss.push_back(true);
        continue;
      }
      Evict(it);
    } else if (counters[list] == 0) {
      split.cache_hit.emplace_back();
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
    Touch(it->second);
    if (it->second.counter == counter) {
      it->second.entries.push_back(std::move(entry));
      it->second.counter = counter + 1;
    } else {
      Evict(it);
    }
    return;
  }
  if (counter != 0) {
    AnnounceMiss(list);
    return;
  }
  CachedList& cached = Emplace(list);
  cached.entries.push_back(std::move(entry));
  cached.counter = 1;
}

void ListCache::InsertFetchedList(uint32_t list, uint32_t counter, std::vector<CacheEntry> entries) {
  if (!enabled()) return;
  auto it = lists_.find(list);
  CachedList& cached = it != lists_.end() ? (Touch(it->second), it->second) : Emplace(list);
  cached.entries = std::move(entries);
  cached.counter = counter;
}

void ListCache::EvictListsHolding(const std::unordered_set<std::string_view>& ids) {
  if (ids.empty()) return;
  for (auto it = lists_.begin(); it != lists_.end();) {
    bool holds = false;
    for (const CacheEntry& entry : it->second.entries) {
      if (ids.count(entry.item_id) != 0) {
        holds = true;
        break;
      }
    }
    if (holds) {
      recency_.erase(it->second.position);
      it = lists_.erase(it);
    } else {
      ++it;
    }
  }
}

void ListCache::Clear() {
  lists_.clear();
  recency_.clear();
}

}  // namespace tavrel
