// Reading from items' metadata texts only the top-level members a filter
// tests. A text is stepped through once, checked as strictly as the JSON
// library's parser checks it, and nothing is built but the values of the
// wanted members: keys, other members and their containers are stepped
// over where they lie. A text the one pass does not take (one the parser
// refuses, and rare forms: a byte order mark, nesting deeper than
// kMaxJsonDepth, a number beyond a double's range) is parsed by
// ParsePrunedDocument instead, so every document read and every refusal is
// the parser's.
//
// Threading: a reader is one thread's; readers of one field list may run
// side by side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter.h"
#include "filter/plain_json.h"

namespace tavrel {

class MemberReader {
 public:
  // `fields`: the members to read, sorted and unique (as
  // FilterMatcher::root_fields); they must outlive the reader.
  explicit MemberReader(const std::vector<std::string>& fields);
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // The document of non-empty `text` as the filter reads it, valid until the
  // next call: an object holding each wanted member the text's top-level
  // object has (its last repeat), the others null, which a filter reads as
  // missing. With no fields, an empty object for every text that is JSON. Null with the parser's refusal in `error` (as
  // ParsePrunedDocument words it) when the text is not one JSON value.
  const Json* Read(std::string_view text, std::string& error);

  // Whether the last Read took the one pass (false: it parsed the text).
  bool scanned() const { return scanned_; }

 private:
  struct Slot {
    Json* value;  // the member in document_
    Json parked;  // the value of an earlier text, kept for its storage
    std::string_view name;
    uint64_t head;  // the name's first (up to) 8 bytes, zero-padded
  };

  void Clear();
  bool Scan(std::string_view text);
  template <typename Element>
  bool Elements(char close, const Element& element);
  bool Colon();
  bool TopMembers();
  bool ReadMember(Slot& slot);
  bool MayBeField(size_t length) const;
  Slot* SlotOf(std::string_view key);
  bool Skip(size_t depth);
  bool SkipObject(size_t depth);
  bool SkipArray(size_t depth);
  bool Build(Json& out, size_t depth);
  bool BuildObject(Json& out, size_t depth);
  bool BuildArray(Json& out, size_t depth);
  bool String(std::string* out);
  bool Escape(const char*& p, std::string* out) const;
  bool Unicode(const char*& p, std::string* out) const;
  bool Number(Json* out);
  const char* Digits(const char* p, bool integer) const;
  bool Literal(std::string_view word);
  void SkipSpace();

  const std::vector<std::string>& fields_;
  Json document_;
  std::vector<Slot> slots_;  // one per field, in the order of fields_
  uint64_t lengths_ = 0;     // bit min(n, 63) set for each field of n bytes
  Json parsed_;              // the document of a text the one pass did not take
  std::string unscanned_;    // that text, as the parser reads it
  std::string key_;          // an escaped key, decoded
  PlainShapeMemo shape_;     // for the quick check of a reader of no member
  const char* p_ = nullptr;  // the next byte of the text
  const char* end_ = nullptr;
  bool escaped_ = false;  // whether the last string stepped over held an escape
  bool scanned_ = false;
};

}  // namespace tavrel
