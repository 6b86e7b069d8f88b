// Sizing OpenMP regions by their work.
//
// Waking a team costs some microseconds on an idle machine, and on a busy
// one up to a scheduler time slice per thread: a region ends only when its
// slowest worker has been given a core. So a region takes one thread per
// kMinTeamWorkNs of single-thread work, up to the team size: small work
// (one query with a few probes, the counter map, a handful of labels) runs
// on the calling thread and wakes no one, and middling work wakes only the
// few threads it can keep busy. Regions that follow one another and are
// each worth a team spread wider (kSpreadWorkNs): a query batch's, and the
// item encryption and item labels of adds and training's move.
//
// Each region states its work as units times the single-thread cost of a
// unit. The costs below were measured on an AVX-512 Xeon with one thread
// (bench/crypto_bench, bench/query_path_bench); they only need to be right
// to within a factor of two or so.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "base/sleeping_team.h"
#include "base/thread_count.h"

namespace tavrel {

// A thread is woken only for this much single-thread work: about what a busy
// machine may make it wait for a core.
constexpr double kMinTeamWorkNs = 1000000.0;
// The single-thread work per worker of a region that is worth a team and
// whose team is woken anyway by the regions around it: a query batch's
// probe selection and scan, and the encryption and labels of items stored
// batch after batch. At 8 threads the scan took about half the time it took
// with one worker per kMinTeamWorkNs, and the storing of training's move
// (a storage batch of 10,000 records is about 2 ms of encryption) about a
// third less; spread as wide, k-means's products and decryption ran slower.
constexpr double kSpreadWorkNs = 250000.0;

// Single-thread costs of the units of work that regions are sized by.
constexpr double kLabelNs = 0.25e3;          // one list entry's label and mask
constexpr double kStoreLookupNs = 0.05e3;    // one key looked up in the in-process store (a cache miss)
constexpr double kCipherItemNs = 0.12e3;     // one AES-GCM item, fixed part
constexpr double kCipherByteNs = 0.6;        // one AES-GCM byte
constexpr double kScanPairValueNs = 0.1;     // one query x item x dimension in the scan
constexpr double kLoneScanPairValueNs = 0.2; // the same for a lone query (no tile shares its reads)
// The same for a lone query over lists it has just fetched: the decrypting
// workers wrote their rows, which the scan reads from beyond its core's
// caches (30,000 x 128 at 16 probes: 0.55 ms on 2 or 3 threads, 0.25 on 7).
constexpr double kFetchedScanPairValueNs = 0.5;
constexpr double kRankValueNs = 8.0;         // one query x list when ranking lists
constexpr double kProductValueNs = 0.05;     // one multiply-add of a distance product

// Threads a region may take however busy the machine: a scheduler shares a
// busy core fairly, so a second thread still doubles the process's share,
// while more threads than idle cores wait on each other (measured with one
// spinning process per core: 2 threads beat 1, and 3 beat 8 when about 5
// cores were busy with other work).
constexpr int kBusyMachineTeam = 2;

// Threads worth waking for work that takes one thread about
// `single_thread_ns`: 1 below two kMinTeamWorkNs, otherwise one per
// `per_worker_ns` (kMinTeamWorkNs or kSpreadWorkNs), at most the
// calling thread's team size and at most the CPUs other work leaves idle
// (IdleCpus, looked at only when the work is worth a second thread), but
// never below kBusyMachineTeam: on a machine whose cores are all busy a
// region does not wait for many workers that each wait for a core.
inline bool WorthATeam(double single_thread_ns) { return single_thread_ns >= 2.0 * kMinTeamWorkNs; }

// Threads the work is worth on a machine with every CPU idle: TeamFor
// without its cut to the idle CPUs.
inline int TeamByWork(double single_thread_ns, double per_worker_ns = kMinTeamWorkNs) {
  if (!WorthATeam(single_thread_ns)) return 1;
  const double by_work = single_thread_ns / per_worker_ns;
  const int most = omp_get_max_threads();
  return by_work >= static_cast<double>(most) ? most : static_cast<int>(by_work);
}

inline int TeamFor(double single_thread_ns, double per_worker_ns = kMinTeamWorkNs) {
  const int by_work = TeamByWork(single_thread_ns, per_worker_ns);
  return by_work <= 1 ? by_work : std::min(by_work, std::max(kBusyMachineTeam, IdleCpus()));
}

// Threads for work that pays for a few workers whenever cores are idle,
// though not for waking them on a busy machine: a scan, whose rows come
// from memory at what one core can read (a lone query at 16 probes, 25,000
// rows of 128 floats: 0.55-0.79 ms on one thread, 0.30-0.42 ms on two), and
// work that follows, on the same thread, a region whose team it may reuse
// before the workers go to sleep (a cold query's scan after its
// decryption). As TeamFor(.., kSpreadWorkNs) for work worth a team; below
// that, one per kSpreadWorkNs, but only as many as there are idle CPUs, and
// none at all (1) when fewer than two are idle: a worker that must wait for
// a busy core holds up the whole region (a lone scan taking two threads
// with every core busy: p99 12-23 ms against 5-7 on one).
inline int TeamOnIdleCpus(double single_thread_ns) {
  if (WorthATeam(single_thread_ns)) return TeamFor(single_thread_ns, kSpreadWorkNs);
  const int by_work = static_cast<int>(single_thread_ns / kSpreadWorkNs);
  if (by_work < 2) return 1;
  const int team = std::min({by_work, omp_get_max_threads(), IdleCpus()});
  return team >= 2 ? team : 1;
}

// Runs part(worker) on a team for work that takes one thread about
// `single_thread_ns`, each part claiming its share of the work as it goes
// (a part may find none left): on `sleeping`, with the team the work is
// worth, when given and the machine is too busy for that team (or whatever
// the load, when the team says so); otherwise on an OpenMP team of
// TeamFor(single_thread_ns, per_worker_ns). Worker 0 is the calling thread.
// A part's exception is rethrown once every part has ended.
template <typename Part>
void RunClaimingParts(double single_thread_ns, SleepingTeam* sleeping, const Part& part,
                      double per_worker_ns = kMinTeamWorkNs) {
  const int team = TeamFor(single_thread_ns, per_worker_ns);
  if (sleeping != nullptr) {
    const int by_work = TeamByWork(single_thread_ns, per_worker_ns);
    if (by_work > (sleeping->whatever_the_load() ? 1 : team) && sleeping->TryRun(by_work, part)) return;
  }
  std::exception_ptr error;
#pragma omp parallel num_threads(team) if (team > 1)
  {
    try {
      part(omp_get_thread_num());
    } catch (...) {
#pragma omp critical(tavrel_claiming_parts)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

// Single-thread time of AES-GCM over `items` items of `bytes` bytes in all.
inline double CipherWorkNs(uint64_t items, uint64_t bytes) {
  return kCipherItemNs * static_cast<double>(items) + kCipherByteNs * static_cast<double>(bytes);
}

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
