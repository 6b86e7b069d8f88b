#include "base/sleeping_team.h"

#include <pthread.h>

#include "base/parallel_errors.h"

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
  shared_->wake.notify_all();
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
  shared.wake.notify_all();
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

void SleepingTeam::Rouse() {
  Shared& shared = *shared_;
  // Not under run_mutex, which would turn a region away meanwhile.
  if (shared.started.load(std::memory_order_acquire) == 0 || workers_forks_ != Forks()) return;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.rousings;
  }
  shared.wake.notify_all();
}

void SleepingTeam::Work(int worker) {
  Shared& shared = *shared_;
  uint64_t seen = 0;
  uint64_t rousings_seen = 0;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    if ((seen != 0 || rousings_seen != shared.rousings) && !shared.stopping && shared.region == seen) {
      rousings_seen = shared.rousings;
      lock.unlock();
      AwaitBriefly(shared.opened, seen);
      lock.lock();
    }
    shared.wake.wait(lock, [&] {
      return shared.stopping || shared.region != seen || shared.rousings != rousings_seen;
    });
    if (shared.stopping) return;
    if (shared.region == seen) continue;  // roused: look out for the region
    seen = shared.region;
    if (shared.part == nullptr || worker >= shared.team) continue;
    const std::function<void(int)>* part = shared.part;
    ParallelErrors* errors = shared.errors;
    ++shared.running;
    lock.unlock();
    errors->Run([part, worker] { (*part)(worker); });
    lock.lock();
    if (--shared.running == 0) shared.ended.notify_all();
  }
}

}  // namespace tavrel
