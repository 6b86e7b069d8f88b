/*
 * Reads handed-over runs of records on a background thread so the caller can keep working. Hand
 * raises handed_, Loop reads held_.runs[read_] through the store outside the lock and then raises
 * read_, and Await blocks until read_ passes the run. The counters, stop_ and failure_ are shared
 * under mutex_, with one condition variable for every change.
 */
#include "engine/record_reader.h"

#include <stdexcept>
#include <string>

namespace tavrel {

void HeldRecordRuns::Clear() noexcept {
  for (Run& run : runs) {
    run.keys.clear();
    run.bytes.clear();
    run.views.clear();
  }
}

RecordReader::RecordReader(backing_store::Keystore& store, HeldRecordRuns& held) : store_(store), held_(held) {
  thread_ = std::thread([this] { Loop(); });
}

RecordReader::~RecordReader() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RecordReader::Hand(size_t run) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    handed_ = run + 1;
  }
  changed_.notify_all();
}

void RecordReader::Await(size_t run) {
  std::unique_lock<std::mutex> lock(mutex_);
  // When read_ already passes `run`, Await returns even if a later run failed.
  changed_.wait(lock, [&] { return read_ > run || failure_ != nullptr; });
  if (read_ <= run) std::rethrow_exception(failure_);
}

void RecordReader::Loop() noexcept {
  for (;;) {
    size_t run = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || handed_ > read_; });
      if (stop_) return;
      // Runs are read one at a time in hand order, so run read_ is always the next one.
      run = read_;
    }
    std::exception_ptr failure;
    try {
      HeldRecordRuns::Run& held = held_.runs[run];
      store_.SpeedHooks().BatchViewVariable(held.keys, held.bytes, held.views);
      if (held.views.size() != held.keys.size()) {
        throw std::runtime_error("The data backing store returned " + std::to_string(held.views.size()) +
                                 " values for " + std::to_string(held.keys.size()) + " keys");
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (failure) {
        failure_ = failure;
      } else {
        ++read_;
      }
    }
    changed_.notify_all();
    // Once a read fails, the thread ends and later runs stay unread.
    if (failure) return;
  }
}

}  // namespace tavrel
