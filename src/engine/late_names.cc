// LateNames: names of a scored fetch's chosen items, by item number.
#include "engine/late_names.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace tavrel {

namespace {

const std::string kNoName;

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

LateNames::~LateNames() {
  for (std::string& id : ids_) Wipe(id);
  for (std::string& text : texts_) Wipe(text);
}

std::vector<uint64_t> LateNames::Add(const std::vector<uint64_t>& wanted) {
  std::vector<uint64_t> added(wanted);
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  added.erase(std::remove_if(added.begin(), added.end(), [this](uint64_t item) { return Find(item) != items_.size(); }),
              added.end());
  if (added.empty()) return added;
  // Merged in order; the names already filled in go with their items.
  std::vector<uint64_t> items;
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  const uint64_t n = items_.size() + added.size();
  items.reserve(n);
  ids.reserve(n);
  texts.reserve(n);
  uint64_t old = 0;
  for (uint64_t item : added) {
    for (; old < items_.size() && items_[old] < item; ++old) Carry(old, items, ids, texts);
    items.push_back(item);
    ids.emplace_back();
    texts.emplace_back();
  }
  for (; old < items_.size(); ++old) Carry(old, items, ids, texts);
  items_ = std::move(items);
  ids_ = std::move(ids);
  texts_ = std::move(texts);
  return added;
}

void LateNames::Carry(uint64_t at, std::vector<uint64_t>& items, std::vector<std::string>& ids,
                      std::vector<std::string>& texts) {
  // Copied, then wiped where they were: a moved short string leaves its
  // bytes behind.
  items.push_back(items_[at]);
  ids.push_back(ids_[at]);
  texts.push_back(texts_[at]);
  Wipe(ids_[at]);
  Wipe(texts_[at]);
}

uint64_t LateNames::Find(uint64_t item) const {
  const auto at = std::lower_bound(items_.begin(), items_.end(), item);
  return at != items_.end() && *at == item ? static_cast<uint64_t>(at - items_.begin()) : items_.size();
}

std::string* LateNames::IdSlot(uint64_t item) {
  const uint64_t at = Find(item);
  return at == items_.size() ? nullptr : &ids_[at];
}

std::string* LateNames::TextSlot(uint64_t item) {
  const uint64_t at = Find(item);
  return at == items_.size() ? nullptr : &texts_[at];
}

const std::string& LateNames::Id(uint64_t item) const {
  const uint64_t at = Find(item);
  return at == items_.size() ? kNoName : ids_[at];
}

const std::string& LateNames::Metadata(uint64_t item) const {
  const uint64_t at = Find(item);
  return at == items_.size() ? kNoName : texts_[at];
}

}  // namespace tavrel
