// Restores the default OpenMP team size when a test that changes it ends.
#pragma once

#include <omp.h>

namespace tavrel {

class TeamSizeGuard {
 public:
  TeamSizeGuard() : saved_(omp_get_max_threads()) {}
  ~TeamSizeGuard() { omp_set_num_threads(saved_); }
  TeamSizeGuard(const TeamSizeGuard&) = delete;
  TeamSizeGuard& operator=(const TeamSizeGuard&) = delete;

 private:
  int saved_;
};

}  // namespace tavrel
