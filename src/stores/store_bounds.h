// How long one store operation may take, whole: every wait inside it
// (connecting, TLS, authentication, sending, each reply) counts against one
// deadline, so a server that stops answering fails the call instead of
// holding it.
#pragma once

#include <chrono>

namespace tavrel_encrypted_index::internal::backing_store {

struct StoreBounds {
  std::chrono::milliseconds connect{5000};  // opening a connection, session setup included
  std::chrono::milliseconds call{60000};    // any later operation
};

// The bounds above, as shortened by ShortenStoreBoundsForTests; read each
// time a connection is opened.
StoreBounds CurrentStoreBounds();

// Test-only entry point: connections opened from now on get these bounds
// where they are shorter than the defaults (never longer); a value of 0 or
// less keeps that bound's default. ShortenStoreBoundsForTests(0, 0) puts both
// back. Safe from any thread.
void ShortenStoreBoundsForTests(std::chrono::milliseconds connect, std::chrono::milliseconds call);

// The moment by which an operation must be over.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::milliseconds bound) : bound_(bound), end_(Clock::now() + bound) {}

  std::chrono::milliseconds bound() const { return bound_; }
  Clock::time_point end() const { return end_; }
  // Whole milliseconds left before `until` (rounded up, 0 once passed), as poll() takes them.
  static int MillisecondsUntil(Clock::time_point until);

 private:
  std::chrono::milliseconds bound_;
  Clock::time_point end_;
};

}  // namespace tavrel_encrypted_index::internal::backing_store
