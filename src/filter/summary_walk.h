// The walk that turns one metadata document into field facts, shared by
// SummarizeItemMetadata (one FieldSummary per occurrence) and the upsert
// upkeep (facts folded per path and list as they come, so a large upsert
// holds no per-occurrence records).
//
// A Sink offers:
//   std::vector<uint32_t>& Begin(const std::string& path);   // hashes of this occurrence go here
//   void End(const std::string& path, double min, double max); // the occurrence's range
// Begin and End pair up for every member met; End is not called when the
// occurrence failed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.h"
#include "filter/field_summary.h"
#include "filter/json_numbers.h"

namespace tavrel::summary_walk {

inline constexpr const char* kWalkError = "Error while retrieving keys and metadata centroid map: ";

inline uint32_t BooleanHash(bool value) {
  static const uint32_t kTrue = Crc32OfString("true");
  static const uint32_t kFalse = Crc32OfString("false");
  return value ? kTrue : kFalse;
}

inline std::string JoinPath(const std::string& prefix, const std::string& key) {
  if (prefix.empty()) return key;
  std::string path;
  path.reserve(prefix.size() + 1 + key.size());
  path.append(prefix).append(1, '.').append(key);
  return path;
}

// The facts of one member's own value (not of its nested members).
template <typename Sink>
void SummarizeValue(const nlohmann::json& value, const std::string& path, Sink& sink) {
  std::vector<uint32_t>& hashes = sink.Begin(path);
  double min = kRangeSentinelHigh;
  double max = kRangeSentinelLow;
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      const DoubleBounds bounds = SummaryBoundsOf(BoundsOf(value));
      min = bounds.lo;
      max = bounds.hi;
      break;
    }
    case nlohmann::json::value_t::boolean:
      min = kRangeSentinelLow;
      max = kRangeSentinelHigh;
      hashes.push_back(BooleanHash(value.get<bool>()));
      break;
    case nlohmann::json::value_t::string:
      min = kRangeSentinelLow;
      max = kRangeSentinelHigh;
      hashes.push_back(Crc32OfString(value.get_ref<const std::string&>()));
      break;
    case nlohmann::json::value_t::array:
      hashes.push_back(Crc32OfString(value.dump()));
      for (const nlohmann::json& element : value) {
        if (element.is_string()) {
          hashes.push_back(Crc32OfString(element.get_ref<const std::string&>()));
        } else if (element.is_boolean()) {
          hashes.push_back(BooleanHash(element.get<bool>()));
        } else if (element.is_number()) {
          const DoubleBounds bounds = SummaryBoundsOf(BoundsOf(element));
          min = bounds.lo < min ? bounds.lo : min;
          max = bounds.hi > max ? bounds.hi : max;
        }
      }
      break;
    default:  // null, object: the empty range, no hashes
      break;
  }
  sink.End(path, min, max);
}

// Every member of `document` at every depth, objects by ascending key.
template <typename Sink>
void Walk(const nlohmann::json& document, const std::string& prefix, Sink& sink) {
  try {
    if (document.is_object()) {
      for (const auto& member : document.items()) {
        const std::string path = JoinPath(prefix, member.key());
        SummarizeValue(member.value(), path, sink);
        Walk(member.value(), path, sink);
      }
    } else if (document.is_array()) {
      for (const nlohmann::json& element : document) Walk(element, prefix, sink);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = kWalkError + std::string(e.what());
    LogCriticalAndThrow(IndexLogger(), message);
  }
}

}  // namespace tavrel::summary_walk
