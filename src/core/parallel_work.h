// Sizing OpenMP regions by their work.
//
// Waking a team costs some microseconds on an idle machine, and on a busy
// one up to a scheduler time slice: a region ends only when its slowest
// worker has been given a core. So a region runs only when the work would
// keep one thread busy for at least kMinTeamWorkNs; smaller work (one query
// with a few probes, the counter map, a handful of labels) runs on the
// calling thread and wakes no one.
//
// Each region states its work as units times the single-thread cost of a
// unit. The costs below were measured on an AVX-512 Xeon with one thread
// (bench/crypto_bench, bench/query_path_bench); they only need to be right
// to within a factor of two or so.
#pragma once

#include <omp.h>

#include <cstdint>

namespace tavrel {

// Below this much single-thread work a region is not worth its team.
constexpr double kMinTeamWorkNs = 200000.0;

// Single-thread costs of the units of work that regions are sized by.
constexpr double kLabelNs = 0.25e3;          // one list entry's label and mask
constexpr double kCipherItemNs = 0.12e3;     // one AES-GCM item, fixed part
constexpr double kCipherByteNs = 0.6;        // one AES-GCM byte
constexpr double kScanPairValueNs = 0.1;     // one query x item x dimension in the scan
constexpr double kRankValueNs = 8.0;         // one query x list when ranking lists
constexpr double kProductValueNs = 0.05;     // one multiply-add of a distance product

// Whether work that takes one thread about `single_thread_ns` is worth a team.
inline bool WorthATeam(double single_thread_ns) {
  return single_thread_ns >= kMinTeamWorkNs && omp_get_max_threads() > 1;
}

// Single-thread time of AES-GCM over `items` items of `bytes` bytes in all.
inline double CipherWorkNs(uint64_t items, uint64_t bytes) {
  return kCipherItemNs * static_cast<double>(items) + kCipherByteNs * static_cast<double>(bytes);
}

// While in scope, keeps the calling thread's team size at one, so that a
// library which sizes its own OpenMP team from it (the BLAS products)
// runs on the calling thread. Restores the previous size on leaving.
class CallingThreadOnly {
 public:
  explicit CallingThreadOnly(bool active = true) : saved_(omp_get_max_threads()), active_(active) {
    if (active_) omp_set_num_threads(1);
  }
  ~CallingThreadOnly() {
    if (active_) omp_set_num_threads(saved_);
  }
  CallingThreadOnly(const CallingThreadOnly&) = delete;
  CallingThreadOnly& operator=(const CallingThreadOnly&) = delete;

 private:
  int saved_;
  bool active_;
};

}  // namespace tavrel
