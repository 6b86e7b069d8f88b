#include "base/thread_count.h"

#include <fcntl.h>
#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace tavrel {

int MaxTeamSize() { return kThreadsPerCpu * std::max(1, omp_get_num_procs()); }

int TeamSize(int64_t requested) {
  if (requested <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(requested, MaxTeamSize()));
}

void ApplyTeamSize(int64_t requested) {
  const int team = TeamSize(requested);
  if (team > 0) omp_set_num_threads(team);
}

namespace {

int64_t Nanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The machine's CPU time so far, in clock ticks of all CPUs together, and
// the part of it not spent idle or waiting for input.
struct MachineTicks {
  uint64_t total = 0;
  uint64_t busy = 0;
};

// The first line of /proc/stat: "cpu  user nice system idle iowait irq
// softirq steal ...". False when it cannot be read.
bool ReadMachineTicks(MachineTicks* ticks) {
  const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got < 5) return false;
  text[got] = '\0';
  if (text[0] != 'c' || text[1] != 'p' || text[2] != 'u' || text[3] != ' ') return false;
  char* at = text + 3;
  uint64_t field[8] = {};
  for (uint64_t& value : field) {
    char* end = nullptr;
    value = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  const uint64_t idle = field[3] + field[4];
  ticks->total = field[0] + field[1] + field[2] + field[3] + field[4] + field[5] + field[6] + field[7];
  ticks->busy = ticks->total - idle;
  return true;
}

// What one measurement compares with the previous one.
struct Sample {
  MachineTicks ticks;
  int64_t own_ns = 0;  // this process's CPU time
  int64_t wall_ns = 0;
};

class IdleCpuMeter {
 public:
  int Idle() {
    const int cpus = std::max(1, omp_get_num_procs());
    const int64_t now = Nanoseconds(CLOCK_MONOTONIC);
    if (now - checked_ns_.load(std::memory_order_relaxed) < kIdleSampleMs * 1000000) {
      return std::min(cpus, idle_.load(std::memory_order_relaxed));
    }
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::min(cpus, idle_.load(std::memory_order_relaxed));  // another thread measures
    checked_ns_.store(now, std::memory_order_relaxed);
    Sample sample;
    if (!ReadMachineTicks(&sample.ticks)) {
      idle_.store(cpus, std::memory_order_relaxed);
      return cpus;
    }
    sample.own_ns = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    sample.wall_ns = now;
    const uint64_t total = sample.ticks.total - last_.ticks.total;
    const int64_t wall = sample.wall_ns - last_.wall_ns;
    if (last_.wall_ns != 0 && total > 0 && wall > 0) {
      const long online = sysconf(_SC_NPROCESSORS_ONLN);
      const double machine = static_cast<double>(online > 0 ? online : cpus);
      const double busy = machine * static_cast<double>(sample.ticks.busy - last_.ticks.busy) / static_cast<double>(total);
      const double own = static_cast<double>(sample.own_ns - last_.own_ns) / static_cast<double>(wall);
      const double others = std::max(0.0, busy - own);
      const double idle = std::round(machine - others);
      idle_.store(static_cast<int>(std::clamp(idle, 1.0, static_cast<double>(cpus))), std::memory_order_relaxed);
    }
    last_ = sample;
    return std::min(cpus, idle_.load(std::memory_order_relaxed));
  }

 private:
  std::mutex mutex_;
  Sample last_;  // guarded by mutex_
  std::atomic<int64_t> checked_ns_{0};
  std::atomic<int> idle_{1 << 20};  // every CPU until measured
};

}  // namespace

int IdleCpus() {
  // One meter per process: the machine's load is one thing for every index.
  static IdleCpuMeter meter;
  return meter.Idle();
}

}  // namespace tavrel
