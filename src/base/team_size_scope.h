// Lowering the calling thread's OpenMP team size for the length of a scope.
#pragma once

#include <omp.h>

namespace tavrel {

// While in scope, lowers the calling thread's team size to `team` (when
// smaller), so that a library which sizes its own OpenMP team from it (the
// BLAS products) wakes no more threads than its work is worth; 1 keeps it
// on the calling thread. Restores the previous size on leaving.
class TeamSizeScope {
 public:
  explicit TeamSizeScope(int team) : saved_(omp_get_max_threads()), active_(team < saved_) {
    if (active_) omp_set_num_threads(team < 1 ? 1 : team);
  }
  ~TeamSizeScope() {
    if (active_) omp_set_num_threads(saved_);
  }
  TeamSizeScope(const TeamSizeScope&) = delete;
  TeamSizeScope& operator=(const TeamSizeScope&) = delete;

 private:
  int saved_;
  bool active_;
};

}  // namespace tavrel
