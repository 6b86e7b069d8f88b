#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// A count, size or position in a message: every value as an unsigned 64-bit
// number, so a width or sign never changes how the engine's messages read.
inline std::string Num(uint64_t v) { return std::to_string(v); }

}  // namespace tavrel
