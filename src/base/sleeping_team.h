// A team of threads of the library's own whose workers sleep as soon as a
// region ends, for regions on a machine whose cores other work keeps busy.
//
// OpenMP's workers spin for a while after each region before they sleep,
// and the program, not the library, sets how long. On a busy machine a
// spinning worker uses up its share of a core and, when the next region
// wakes it, waits for a core behind the other work; a worker that slept is
// given one at once (cold queries on a busy machine: bench/run.sh
// single-query).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel {

class ParallelErrors;

// How long a worker looks out for the next region before it sleeps: regions
// that follow one another closely (a cold query's lookups, then its
// decryption) find it awake, and it spins far less than OpenMP's workers
// do (bench/run.sh single-query).
constexpr int64_t kAwakeAfterRegionNs = 50000;

class SleepingTeam {
 public:
  // `whatever_the_load`: regions take this team on a quiet machine as well
  // (tests of the regions that use it).
  explicit SleepingTeam(bool whatever_the_load = false) : whatever_the_load_(whatever_the_load) {}
  // Wakes every worker and waits for it to end. In a child process forked
  // after the workers started (they do not exist there) it leaves them.
  ~SleepingTeam();
  SleepingTeam(const SleepingTeam&) = delete;
  SleepingTeam& operator=(const SleepingTeam&) = delete;

  // Runs part(w) for w = 0 on the calling thread and for w = 1 .. team - 1
  // on this team's workers (started at first need; only those are woken),
  // and returns once the calling thread's part has returned and every
  // worker that began its part has ended it. A worker that the system has
  // not given a core by then skips its part, so parts share out their work
  // by claiming it as they go: the calling thread does whatever no worker
  // took. An exception from a part is rethrown here after every part has
  // ended. False, running nothing, while another call holds the team, and
  // in a child process forked after the workers started.
  bool TryRun(int team, const std::function<void(int)>& part);

  // Wakes workers 1 .. team - 1 of those started so far to look out for a
  // region for kAwakeAfterRegionNs, without opening one: a caller that
  // knows a region of about `team` is near (a cold fetch about to read)
  // overlaps their wake-up with its own work, and wakes no worker that
  // region would leave idle. The calling thread wakes one worker, each
  // woken worker up to two more. Nothing to do before the first region
  // started workers, and in a child process forked after that.
  void Rouse(int team);

  bool whatever_the_load() const { return whatever_the_load_; }

 private:
  void Work(int worker);

  // Where one worker sleeps: a region or a rousing wakes only the workers
  // it needs, each on its own condition variable.
  struct alignas(64) Waker {
    std::condition_variable wake;
    uint64_t rousings = 0;  // counts the calls of Rouse that woke this worker; guarded by mutex
  };

  // What the calling thread and the workers share. On the heap, so that a
  // child forked from a process whose workers wait on its condition
  // variables can leave it: destroying them there would wait for those
  // workers forever.
  struct Shared {
    std::mutex run_mutex;  // held by the call that runs a region
    std::mutex mutex;      // guards what follows
    std::condition_variable ended;
    // wakers[w] for worker w (0 unused), made with the first worker and
    // never moved: Rouse reads it beside a call that starts workers. Its
    // size bounds the team.
    std::unique_ptr<Waker[]> wakers;
    int most_workers = 0;  // the size of wakers
    int roused = 0;        // the workers the last call of Rouse named (1 .. roused)
    const std::function<void(int)>* part = nullptr;  // the open region's parts; null once it closed
    int team = 0;
    uint64_t region = 0;  // counts regions, so that a worker takes each at most once
    // Workers started (after workers_forks_ was set), for Rouse to read
    // without run_mutex.
    std::atomic<int> started{0};
    int running = 0;      // workers inside a part
    ParallelErrors* errors = nullptr;  // where the open region's workers leave their failures
    bool stopping = false;
    // `region` as last opened, which a worker that just ended a part reads
    // without the lock while it looks out for the next region.
    std::atomic<uint64_t> opened{0};
  };

  const bool whatever_the_load_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
  std::vector<std::thread> workers_;  // worker w is workers_[w - 1]; changed under run_mutex
  uint64_t workers_forks_ = 0;        // the process's forks when the first worker started
};

}  // namespace tavrel
