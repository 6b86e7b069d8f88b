#include "filter/json_refusal.h"

namespace tavrel {

std::string JsonRefusal(const nlohmann::detail::exception& error, std::optional<std::size_t> position) {
  // A parse error reads "[json.exception.parse_error.N] parse error at line L,
  // column C: <kind>", where the kind may go on with "; last read: '<text>'"
  // and "; expected <token>". Every other error a parse raises is a number
  // beyond a double, whose message quotes the number.
  std::string kind = "number out of range";
  const std::string what = error.what();
  if (what.rfind("[json.exception.parse_error", 0) == 0) {
    const size_t colon = what.find(": ");
    const size_t quote = what.find("; last read: ");
    kind = colon == std::string::npos ? "syntax error"
                                      : what.substr(colon + 2, (quote == std::string::npos ? what.size() : quote) -
                                                                   (colon + 2));
  }
  return position ? kind + " at byte " + std::to_string(*position) : kind;
}

}  // namespace tavrel
