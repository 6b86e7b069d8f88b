#include "filter/pruned_document.h"

#include <algorithm>
#include <utility>

#include "filter/json_refusal.h"

namespace tavrel {

namespace {

void CollectRootFields(const Json& filter, std::vector<std::string>& fields) {
  if (!filter.is_object()) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (value.is_structured()) {
        for (const Json& element : value) CollectRootFields(element, fields);
      }
    } else if (key == "$not") {
      CollectRootFields(value, fields);
    } else {
      fields.push_back(key.substr(0, key.find('.')));
    }
  }
}

// Builds the document from parser events. Containers being built are held
// by pointer; a pointer into an array stays valid because nothing is added
// to that array while its last element is still open.
class PrunedBuilder : public nlohmann::json_sax<Json> {
 public:
  PrunedBuilder(const std::vector<std::string>& fields, Json& root) : fields_(fields), root_(root) {}

  bool null() override { return Put(Json()); }
  bool boolean(bool value) override { return Put(Json(value)); }
  bool number_integer(number_integer_t value) override { return Put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Put(Json(value)); }
  bool string(string_t& value) override { return Put(Json(std::move(value))); }
  bool binary(binary_t&) override { return true; }  // text has no binary values
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool key(string_t& key) override {
    if (skip_from_ != 0) return true;
    if (depth_ == 1) keep_ = std::binary_search(fields_.begin(), fields_.end(), key);
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error = JsonRefusal(e, position);
    return false;
  }

  std::string error;

 private:
  bool Put(Json&& value) {
    if (skip_from_ != 0 || (depth_ == 1 && !keep_)) return true;
    if (depth_ == 0) {
      root_ = std::move(value);
    } else {
      Insert(std::move(value));
    }
    return true;
  }

  Json* Insert(Json&& value) {
    Json& parent = *open_.back();
    if (parent.is_object()) return &(parent[key_] = std::move(value));
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool Open(Json&& container) {
    ++depth_;
    if (skip_from_ != 0) return true;
    if (depth_ == 1) {
      const bool array = container.is_array();
      root_ = std::move(container);
      if (array) {
        skip_from_ = 1;  // an array document has no fields
      } else {
        open_.push_back(&root_);
      }
    } else if (depth_ == 2 && !keep_) {
      skip_from_ = 2;
    } else {
      open_.push_back(Insert(std::move(container)));
    }
    return true;
  }

  bool Close() {
    if (skip_from_ != 0) {
      if (depth_ == skip_from_) skip_from_ = 0;
    } else {
      open_.pop_back();
    }
    --depth_;
    return true;
  }

  const std::vector<std::string>& fields_;
  Json& root_;
  std::vector<Json*> open_;  // containers being built, innermost last
  std::string key_;          // the key of the next member
  size_t depth_ = 0;         // containers open in the text
  size_t skip_from_ = 0;     // depth of the container being skipped; 0: none
  bool keep_ = false;        // whether the current top-level member is wanted
};

}  // namespace

std::vector<std::string> RootFieldsOf(const Json& filter) {
  std::vector<std::string> fields;
  CollectRootFields(filter, fields);
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

bool ParsePrunedDocument(const std::string& text, const std::vector<std::string>& fields, Json& document,
                         std::string& error) {
  document = Json();
  PrunedBuilder builder(fields, document);
  if (Json::sax_parse(text, &builder)) return true;
  error = std::move(builder.error);
  return false;
}

}  // namespace tavrel
