// The failure of a write call that had begun to change the stores: what it
// stored before it failed, so that the caller can say what state it leaves.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavrel {

// Thrown by a write that failed after its first store write. `stored` items
// of `total` were stored in full and are found by a list fetch; the others
// keep their earlier version, if they had one, or may be stored in part
// (and are then found as well). what() is the cause alone.
class PartlyStored final : public std::runtime_error {
 public:
  PartlyStored(const std::string& cause, uint64_t stored, uint64_t total)
      : std::runtime_error(cause), stored_(stored), total_(total) {}
  uint64_t stored() const noexcept { return stored_; }
  uint64_t total() const noexcept { return total_; }

 private:
  uint64_t stored_;
  uint64_t total_;
};

// Thrown by the deletion of a whole index that failed after its CONFIG
// entries were removed: the index is no longer listed or loadable, and the
// deletion made again finishes it. what() is the cause alone.
class DeletionUnfinished final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrel
