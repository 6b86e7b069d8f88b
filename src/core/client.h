// The object a program creates first: the backing-store locations of its
// indexes and the thread and GPU settings. It opens nothing by itself.
#pragma once

#include <cstdint>

#include "core/db_config.h"

namespace tavrel {

class Client {
 public:
  Client(DBConfig index_location, DBConfig config_location, DBConfig items_location,
         int32_t cpu_threads, bool gpu_accelerate);

  int32_t GetCpuThreads() const { return cpu_threads; }
  bool IsGpuEnabled() const { return gpu_accelerate; }

  DBConfig index_location;
  DBConfig config_location;
  DBConfig items_location;
  DBConfig data_location;  // the DATA store lives with the INDEX store
  int32_t cpu_threads;     // 0 or less: the OpenMP runtime's default
  bool gpu_accelerate;
};

}  // namespace tavrel
