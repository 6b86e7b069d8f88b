#include "core/client.h"

#include <utility>

namespace tavrel {

Client::Client(DBConfig index_location, DBConfig config_location, DBConfig items_location,
               int32_t cpu_threads, bool gpu_accelerate)
    : index_location(std::move(index_location)),
      config_location(std::move(config_location)),
      items_location(std::move(items_location)),
      data_location(this->index_location),
      cpu_threads(cpu_threads),
      gpu_accelerate(gpu_accelerate) {}

}  // namespace tavrel
