// Pauses the cyclic garbage collector while an answer of many containers is
// built, and restores its state after.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrel::python {

// Left running, the collector would traverse the growing answer again and
// again and, as it ages into the oldest generation, every object the
// program holds. Nothing in an answer can form a cycle, and the collector
// runs as usual once it is back on. Hold the interpreter lock.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace tavrel::python
