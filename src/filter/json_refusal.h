// The JSON parser's refusal of a metadata text, worded without the text.
// The parser's own message quotes what it read last, which is the caller's
// metadata; refusals name the kind of error and where it is instead.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tavrel {

// "<kind> at byte <position>", the kind as the parser words it ("syntax
// error while parsing value - invalid literal"), or "number out of range"
// for a number beyond a double; without " at byte ..." when the position
// is not known.
std::string JsonRefusal(const nlohmann::detail::exception& error, std::optional<std::size_t> position);

}  // namespace tavrel
