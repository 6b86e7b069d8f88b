// Summarises one metadata text while it is parsed, without building the
// document: members are folded as the parser meets them, and only arrays
// are built (their compact JSON text is hashed, which needs the value). The
// facts are those SummarizeItemMetadata gives for the parsed document; a key
// repeated within one object adds both values where the document keeps the
// last one, which only widens the summary.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/summary_walk.h"

namespace tavrel::summary_walk {

// Feeds Sink (see summary_walk.h) from nlohmann's SAX events.
template <typename Sink>
class StreamingWalk {
 public:
  using Json = nlohmann::json;

  explicit StreamingWalk(Sink& sink) : sink_(sink) {}

  // Parses `text` strictly as the JSON library does; a text that is not one
  // JSON value throws the library's parse_error (or out_of_range for a
  // number beyond a double), as Json::parse would.
  void Run(const std::string& text) {
    objects_.clear();
    built_ = Json();
    stack_.clear();
    Json::sax_parse(text, this);
  }

  // Scalars outside arrays are folded at once, without building a value:
  // numbers give their own range, strings and booleans the non-numeric pair
  // and their hash, null the empty range.
  bool null() {
    if (!stack_.empty()) return Add(Json(nullptr));
    return Fold(kRangeSentinelHigh, kRangeSentinelLow, nullptr);
  }
  bool boolean(bool value) {
    if (!stack_.empty()) return Add(Json(value));
    const uint32_t hash = BooleanHash(value);
    return Fold(kRangeSentinelLow, kRangeSentinelHigh, &hash);
  }
  bool number_integer(Json::number_integer_t value) {
    if (!stack_.empty()) return Add(Json(value));
    return FoldNumber(BoundsOf(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (!stack_.empty()) return Add(Json(value));
    return FoldNumber(BoundsOf(value));
  }
  bool number_float(Json::number_float_t value, const std::string&) {
    if (!stack_.empty()) return Add(Json(value));
    return FoldNumber({value, value});
  }
  bool string(std::string& value) {
    if (!stack_.empty()) return Add(Json(std::move(value)));
    const uint32_t hash = Crc32OfString(value);
    return Fold(kRangeSentinelLow, kRangeSentinelHigh, &hash);
  }
  bool binary(Json::binary_t& value) {  // never produced by JSON text
    if (!stack_.empty()) return Add(Json(std::move(value)));
    if (!objects_.empty()) SummarizeValue(Json(std::move(value)), member_, sink_);
    return true;
  }

  bool start_object(std::size_t) {
    if (!stack_.empty()) return Open(Json::object());
    if (!objects_.empty()) {
      // A member holding an object: its own summary is the empty one.
      sink_.Begin(member_);
      sink_.End(member_, kRangeSentinelHigh, kRangeSentinelLow);
      objects_.push_back(member_);
    } else {
      objects_.emplace_back();  // the document itself
    }
    return true;
  }

  bool key(std::string& key) {
    if (!stack_.empty()) {
      built_key_ = key;
    } else {
      const std::string& prefix = objects_.back();
      member_.assign(prefix);
      if (!prefix.empty()) member_.append(1, '.');
      member_.append(key);
    }
    return true;
  }

  bool end_object() {
    if (!stack_.empty()) return Close();
    objects_.pop_back();
    return true;
  }

  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // One member's scalar, as SummarizeValue folds it; a top-level scalar
  // adds nothing.
  bool Fold(double min, double max, const uint32_t* hash) {
    if (objects_.empty()) return true;
    std::vector<uint32_t>& hashes = sink_.Begin(member_);
    if (hash != nullptr) hashes.push_back(*hash);
    sink_.End(member_, min, max);
    return true;
  }

  // A number's range as summaries keep it (see SummaryBoundsOf).
  bool FoldNumber(DoubleBounds bounds) {
    const DoubleBounds kept = SummaryBoundsOf(bounds);
    return Fold(kept.lo, kept.hi, nullptr);
  }

  bool Open(Json container) {
    if (stack_.empty()) {
      built_ = std::move(container);
      stack_.push_back(&built_);
      return true;
    }
    Json* parent = stack_.back();
    Json* child = parent->is_array() ? &parent->emplace_back(std::move(container))
                                     : &((*parent)[built_key_] = std::move(container));
    stack_.push_back(child);
    return true;
  }

  bool Add(Json value) {
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->emplace_back(std::move(value));
    } else {
      (*parent)[built_key_] = std::move(value);
    }
    return true;
  }

  // The outermost built array is complete: summarise it as the walk does a
  // member holding it (or a document that is an array).
  bool Close() {
    stack_.pop_back();
    if (!stack_.empty()) return true;
    if (objects_.empty()) {
      Walk(built_, "", sink_);
    } else {
      SummarizeValue(built_, member_, sink_);
      Walk(built_, member_, sink_);
    }
    built_ = Json();
    return true;
  }

  Sink& sink_;
  std::vector<std::string> objects_;  // path of every open object, "" for the document
  std::string member_;                // path of the member whose value comes next
  Json built_;                        // the array being built
  std::vector<Json*> stack_;          // open containers of built_, innermost last
  std::string built_key_;             // key of the next value inside built_
};

}  // namespace tavrel::summary_walk
