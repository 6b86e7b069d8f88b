// Items' metadata texts: parsing for evaluation, and the check at upsert
// that keeps texts the evaluator could not parse out of the index.
#include <stdexcept>
#include <string>

#include "filter/filter.h"
#include "filter/json_refusal.h"

namespace tavrel {

namespace {

// Walks a text without building a document, stopping at the first syntax
// error or at nesting beyond kMaxJsonDepth.
class MetadataChecker : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error = JsonRefusal(e, position);
    return false;
  }

  std::string error;  // kind and position of a syntax error
  bool too_deep = false;

 private:
  bool Enter() {
    if (++depth_ > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

}  // namespace

Json ParseMetadata(const std::string& text) {
  if (text.empty()) return Json::object();
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {  // out_of_range too: a number beyond a double
    const auto* syntax = dynamic_cast<const Json::parse_error*>(&e);
    const std::string message =
        "Invalid JSON string provided: " +
        JsonRefusal(e, syntax != nullptr ? std::optional<std::size_t>(syntax->byte) : std::nullopt);
    LogCriticalAndThrow<std::invalid_argument>(IndexLogger(), message);
  }
}

void CheckMetadataText(const std::string& text) {
  if (text.empty()) return;
  MetadataChecker checker;
  if (Json::sax_parse(text, &checker)) return;
  if (checker.too_deep) {
    throw std::invalid_argument("Item metadata nested deeper than " + std::to_string(kMaxJsonDepth) +
                                " levels is not supported.");
  }
  throw std::invalid_argument("Item metadata is not valid JSON: " + checker.error);
}

}  // namespace tavrel
