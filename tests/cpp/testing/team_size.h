// Test helper: the default OpenMP team size, restored when a test that
// changes it ends.
#pragma once

#include <omp.h>

namespace tavrel::testing {

class TeamSizeGuard {
 public:
  TeamSizeGuard() : saved_(omp_get_max_threads()) {}
  // Also sets the team size to `team` for the guard's lifetime.
  explicit TeamSizeGuard(int team) : TeamSizeGuard() { omp_set_num_threads(team); }
  ~TeamSizeGuard() { omp_set_num_threads(saved_); }
  TeamSizeGuard(const TeamSizeGuard&) = delete;
  TeamSizeGuard& operator=(const TeamSizeGuard&) = delete;

 private:
  int saved_;
};

}  // namespace tavrel::testing
