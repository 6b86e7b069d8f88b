// LateNames: names of a cold fetch's chosen items, by item number.
#include "engine/late_names.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace tavrel {

namespace {

// Returned by reference for unnamed items, so what Id and Metadata hand back stays valid after the
// call.
const std::string kNoName;

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

LateNames::~LateNames() {
  for (auto& [item, names] : names_) {
    Wipe(names.id);
    Wipe(names.text);
  }
}

// The copy is sorted and deduplicated before the lock is taken, so the lock covers only map work.
std::vector<uint64_t> LateNames::Add(const std::vector<uint64_t>& wanted) {
  std::vector<uint64_t> added(wanted);
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  const std::lock_guard<std::mutex> lock(mutex_);
  names_.reserve(names_.size() + added.size());
  // try_emplace reports false for an item already in the map, which drops it: wanted {7, 3, 7}
  // with 3 named before gives {7}.
  added.erase(std::remove_if(added.begin(), added.end(),
                             [this](uint64_t item) { return !names_.try_emplace(item).second; }),
              added.end());
  return added;
}

// Takes no lock; the pointer stays valid as items are added because map nodes do not move on
// rehash.
std::string* LateNames::IdSlot(uint64_t item) {
  const auto at = names_.find(item);
  return at == names_.end() ? nullptr : &at->second.id;
}

std::string* LateNames::TextSlot(uint64_t item) {
  const auto at = names_.find(item);
  return at == names_.end() ? nullptr : &at->second.text;
}

const LateNames::Names* LateNames::Find(uint64_t item) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto at = names_.find(item);
  if (at != names_.end()) return &at->second;
  if (!namer_) return nullptr;
  // Named where the names stay, so that no copy of them is left behind.
  const auto made = names_.try_emplace(item).first;
  Names& named = made->second;
  if (namer_(item, named.id, named.text)) return &named;
  // The half-written names are wiped and the node erased, so the item reads as unnamed and a later
  // call asks the namer again.
  failed_.store(true, std::memory_order_relaxed);
  Wipe(named.id);
  Wipe(named.text);
  names_.erase(made);
  return nullptr;
}

const std::string& LateNames::Id(uint64_t item) const {
  const Names* names = Find(item);
  return names == nullptr ? kNoName : names->id;
}

const std::string& LateNames::Metadata(uint64_t item) const {
  const Names* names = Find(item);
  return names == nullptr ? kNoName : names->text;
}

}  // namespace tavrel
