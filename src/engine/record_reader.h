// RecordReader: runs of records read through a store's call on a thread of
// its own, in the order the caller hands them over, while the calling
// thread goes on with other work (reading the next label entries from
// another store, decrypting a run read before).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/byte_view.h"
#include "stores/keystore.h"

namespace tavrel {

// Records read from a store that copies them, run by run: each run's data
// keys, the bytes read and views into them (one per key). Kept by the
// caller while anything views them.
struct HeldRecordRuns {
  struct Run {
    std::vector<uint64_t> keys;
    std::vector<uint8_t> bytes;
    std::vector<ByteView> views;
  };
  std::vector<Run> runs;

  // Empties every run, keeping its room.
  void Clear() noexcept;
};

class RecordReader {
 public:
  // Starts the thread, which reads held.runs[i] (BatchViewVariable of its
  // keys) once Hand(i) was called; `held.runs` must not be resized while the
  // reader lives. std::system_error when no thread can start.
  RecordReader(backing_store::Keystore& store, HeldRecordRuns& held);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  // Lets the read under way end (each store call is bounded), reads no
  // more, and joins the thread. Never throws.
  ~RecordReader();

  // Run `run` (its keys set) may be read: runs are handed over in order 0,
  // 1, ...
  void Hand(size_t run);
  // Waits until run `run` has been read. Throws the failure of the first
  // run whose read failed when that is `run` or an earlier one (no run
  // after a failed one is read), and std::runtime_error when the store
  // answered another number of values than keys.
  void Await(size_t run);

 private:
  void Loop() noexcept;

  backing_store::Keystore& store_;
  HeldRecordRuns& held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t handed_ = 0;  // runs that may be read
  size_t read_ = 0;    // runs read
  bool stop_ = false;
  std::exception_ptr failure_;  // of run read_, which ended the reads
  std::thread thread_;
};

}  // namespace tavrel
