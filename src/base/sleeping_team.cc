#include "base/sleeping_team.h"

#include <pthread.h>

#include "base/parallel_errors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

namespace tavrel {

namespace {

// How many forks made this process out of the one that loaded the library:
// a child has none of its parent's threads, and may hold its mutexes locked.
std::atomic<uint64_t> forks{0};

uint64_t Forks() {
  static std::once_flag counting;
  std::call_once(counting, [] { pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }); });
  return forks.load();
}

// Spins until `opened` moves past `seen` or kAwakeAfterRegionNs have passed.
void AwaitBriefly(const std::atomic<uint64_t>& opened, uint64_t seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kAwakeAfterRegionNs);
  for (;;) {
    for (int spin = 0; spin < 64; ++spin) {
      if (opened.load(std::memory_order_acquire) != seen) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace

SleepingTeam::~SleepingTeam() {
  if (!workers_.empty() && workers_forks_ != Forks()) {
    for (std::thread& worker : workers_) worker.detach();
    static_cast<void>(shared_.release());  // see Shared
    return;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  for (size_t w = 1; w <= workers_.size(); ++w) shared_->wakers[w].wake.notify_one();
  for (std::thread& worker : workers_) worker.join();
}

bool SleepingTeam::TryRun(int team, const std::function<void(int)>& part) {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> run(shared.run_mutex, std::try_to_lock);
  if (!run.owns_lock()) return false;
  if (workers_.empty()) {
    workers_forks_ = Forks();
  } else if (workers_forks_ != Forks()) {
    return false;
  }
  if (!shared.wakers) {
    // Room for every worker of this team and of one as wide as the machine.
    const int most = std::max<int>(team, static_cast<int>(std::thread::hardware_concurrency()));
    std::unique_ptr<Waker[]> wakers(new Waker[static_cast<size_t>(most)]);
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.wakers = std::move(wakers);
    shared.most_workers = most;
  }
  team = std::min(team, shared.most_workers);
  // Workers the system cannot start leave their parts to the others.
  try {
    while (static_cast<int>(workers_.size()) < team - 1) {
      const int worker = static_cast<int>(workers_.size()) + 1;
      workers_.emplace_back([this, worker] { Work(worker); });
    }
  } catch (const std::system_error&) {
  }
  shared.started.store(static_cast<int>(workers_.size()), std::memory_order_release);
  ParallelErrors own_errors;
  ParallelErrors worker_errors;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.part = &part;
    shared.errors = &worker_errors;
    shared.team = team;
    ++shared.region;
    shared.opened.store(shared.region, std::memory_order_release);
  }
  // Only this region's workers; one that looks out for it already is not
  // waiting, and its notification costs nothing.
  const int woken = std::min(team - 1, static_cast<int>(workers_.size()));
  for (int w = 1; w <= woken; ++w) shared.wakers[w].wake.notify_one();
  own_errors.Run([&part] { part(0); });
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.part = nullptr;  // closed: a worker that wakes from now on skips it
  shared.ended.wait(lock, [&shared] { return shared.running == 0; });
  shared.errors = nullptr;
  lock.unlock();
  // The calling thread's own failure comes first.
  own_errors.RethrowIfAny();
  worker_errors.RethrowIfAny();
  return true;
}

void SleepingTeam::Rouse(int team) {
  Shared& shared = *shared_;
  // Not under run_mutex, which would turn a region away meanwhile.
  const int started = shared.started.load(std::memory_order_acquire);
  const int roused = std::min(team - 1, started);
  if (roused <= 0 || workers_forks_ != Forks()) return;
  Waker* wakers = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    wakers = shared.wakers.get();
    for (int w = 1; w <= roused; ++w) ++wakers[w].rousings;
    shared.roused = roused;
  }
  // The calling thread wakes worker 1 only, each woken worker the next two
  // (see Work): a wake-up call costs its caller microseconds on a virtual
  // machine. Never freed before the workers ended, so told outside the
  // lock: a woken worker does not then wait for it.
  wakers[1].wake.notify_one();
}

void SleepingTeam::Work(int worker) {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  Waker& me = shared.wakers[worker];
  uint64_t seen = 0;  // the last region this worker took or was left out of
  uint64_t rousings_seen = 0;
  bool ran = false;  // whether it just ended a part
  // A region this worker has not looked at yet and is one of.
  const auto called = [&] { return shared.region != seen && worker < shared.team; };
  for (;;) {
    // Roused: wake workers 2w and 2w + 1 when the rousing named them.
    const bool roused = rousings_seen != me.rousings;
    int first_roused = 0;
    int last_roused = -1;
    if (roused) {
      rousings_seen = me.rousings;
      first_roused = 2 * worker;
      last_roused = std::min(2 * worker + 1, shared.roused);
    }
    const bool look_out = (ran || roused) && !shared.stopping && !called();
    ran = false;
    if (look_out || first_roused <= last_roused) {
      const uint64_t last = shared.region;
      lock.unlock();
      for (int w = first_roused; w <= last_roused; ++w) shared.wakers[w].wake.notify_one();
      if (look_out) AwaitBriefly(shared.opened, last);
      lock.lock();
    }
    me.wake.wait(lock, [&] { return shared.stopping || called() || me.rousings != rousings_seen; });
    if (shared.stopping) return;
    if (!called()) continue;  // roused: look out for the region
    seen = shared.region;
    if (shared.part == nullptr) continue;  // closed before this worker woke
    const std::function<void(int)>* part = shared.part;
    ParallelErrors* errors = shared.errors;
    ++shared.running;
    lock.unlock();
    errors->Run([part, worker] { (*part)(worker); });
    lock.lock();
    if (--shared.running == 0) shared.ended.notify_all();
    ran = true;
  }
}

}  // namespace tavrel
