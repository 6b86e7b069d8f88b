// LateNames: the ids and metadata texts of the few items of a cold fetch
// that make its results, filled in once the scan has chosen them.
//
// A cold fetch of records viewed in the store may keep no name per item:
// only the items the results are chosen from are decrypted again and named
// here, by their number among the fetch's candidates, either all at once
// (Add, then each item's slots filled in) or, with a namer, each the first
// time it is asked for. Named texts are wiped when the object goes.
//
// Thread safety: Add from one thread at a time, with no reader meanwhile;
// the slots Add made may be filled from several threads, one item each.
// Id and Metadata may be called from any number of threads at once (they
// name on demand under a lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel {

class LateNames {
 public:
  // Fills in item `item`'s id and metadata text; false when its record no
  // longer reads. Must not throw.
  using Namer = std::function<bool(uint64_t item, std::string& id, std::string& text)>;

  LateNames() = default;
  explicit LateNames(Namer namer) : namer_(std::move(namer)) {}
  LateNames(const LateNames&) = delete;
  LateNames& operator=(const LateNames&) = delete;
  ~LateNames();

  // Makes room for the `wanted` items (in any order, repeats allowed) and
  // returns the ones not named before, ascending, each once: those the
  // caller fills in.
  std::vector<uint64_t> Add(const std::vector<uint64_t>& wanted);
  // The slots of an item Add made room for; null for any other.
  std::string* IdSlot(uint64_t item);
  std::string* TextSlot(uint64_t item);

  // The item's id and metadata text, named now by the namer if it has one
  // and the item is not named yet; "" for an item not named.
  const std::string& Id(uint64_t item) const;
  const std::string& Metadata(uint64_t item) const;
  // Whether the namer failed for some item (which then reads as unnamed).
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  struct Names {
    std::string id;
    std::string text;
  };
  // The item's names (null when unnamed and there is no namer).
  const Names* Find(uint64_t item) const;

  Namer namer_;
  mutable std::mutex mutex_;
  // Nodes, so that names handed out stay where they are as others are added.
  mutable std::unordered_map<uint64_t, Names> names_;
  mutable std::atomic<bool> failed_{false};
};

}  // namespace tavrel
