// Where the rows a PostgreSQL store has read lie in its table (their tids:
// page and line). Fetching a row by its place costs the server a visit of
// its page, where finding it by its key costs a descent of the key index
// first, most of a lookup's time (bench/run.sh postgres-reads). A place is
// only a guess: a row rewritten or deleted since is no longer there (the
// server then returns nothing for it, and the store looks the key up), and
// a place may come to hold another row (the store drops a row of a key it
// did not ask for). So a stale place costs time, never a wrong answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel_encrypted_index::internal::backing_store {

class RowPlaces {
 public:
  // A place packed as page << 16 | line; lines start at 1, so 0 is none.
  static constexpr uint64_t kNone = 0;
  // At most this many keys have a place, so a store of a large index holds
  // a bounded table; keys past it are read by key.
  static constexpr size_t kMaxKeys = size_t{1} << 20;

  // The place of a row from its 6-byte binary tid; kNone for another length.
  static uint64_t FromTid(const char* bytes, int length);

  // Remembers `place` for `key` (replacing an earlier one); a new key past
  // kMaxKeys is not remembered.
  void Remember(uint64_t key, uint64_t place);
  uint64_t Find(uint64_t key) const;
  // places[i] = Find(keys[i]) for i < n, the table's lines fetched for all
  // of them first (a batch read looks up thousands at a time).
  void FindEach(const uint64_t* keys, size_t n, uint64_t* places) const;
  void Clear();
  size_t size() const { return used_; }

 private:
  struct Slot {
    uint64_t key;
    uint64_t place;  // kNone: free
  };
  size_t SlotOf(uint64_t key) const;
  void Grow();

  std::vector<Slot> slots_;  // open addressing, at most half full
  size_t used_ = 0;
  int shift_ = 64;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
