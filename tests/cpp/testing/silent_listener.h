// Test helper: a loopback socket that accepts connections into its backlog
// and never answers, as a client sees a server that hangs (or is stopped).
#pragma once

#include <unistd.h>

#include "testing/loopback.h"

namespace tavrel::testing {

class SilentListener {
 public:
  SilentListener() { fd_ = ListenOnLoopback(&port_, 4); }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavrel::testing
