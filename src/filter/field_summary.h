// Field summaries: per metadata field path and IVF list, what values the
// list's items hold there. Numbers give a range, strings and booleans the
// CRC-32 of their text ("true"/"false" for booleans), arrays the CRC-32 of
// their compact JSON text plus their elements' facts. A summary may claim
// more than the items hold (hash collisions, values of deleted or changed
// items), never less: pre-filtering drops a list only on that promise.
//
// Stored form: one FlatBuffers `FieldSummaryBuffer` per field path covering
// every list (schemas/field_summary.fbs), encrypted in the INDEX store.
//
// Threading: plain functions over their arguments; no shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Range sentinels (they end in 11). The empty range is (High, Low): no number
// seen. The non-numeric pair (Low, High) is what one string or boolean value
// carries; merging never folds it into a range. A number's range never ends
// on a sentinel (SummaryBoundsOf moves such an end one double outwards), so
// no range of numbers can be taken for either; ranges stored before that
// rule read as they always did.
inline constexpr double kRangeSentinelLow = -9876543211.0;
inline constexpr double kRangeSentinelHigh = 9876543211.0;

struct FieldSummary {
  uint32_t list_id = 0;
  double min = kRangeSentinelHigh;
  double max = kRangeSentinelLow;
  // Fresh from a walk: in order of discovery, repeats allowed. After a merge:
  // ascending and distinct.
  std::vector<uint32_t> value_hashes;

  bool HasEmptyRange() const { return min == kRangeSentinelHigh && max == kRangeSentinelLow; }
  bool HasNonNumericPair() const { return min == kRangeSentinelLow && max == kRangeSentinelHigh; }
  bool operator==(const FieldSummary& other) const {
    return list_id == other.list_id && min == other.min && max == other.max && value_hashes == other.value_hashes;
  }
};

// Whether `hash` is in `hashes`; `sorted` says they are ascending (as after
// a merge), which allows a binary search.
inline bool ContainsHash(const std::vector<uint32_t>& hashes, bool sorted, uint32_t hash) {
  return sorted ? std::binary_search(hashes.begin(), hashes.end(), hash)
                : std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

// One field path over all lists, by ascending list id (key == list_id).
using FieldSummaryMap = std::map<uint32_t, FieldSummary>;
// Several paths.
using MetadataSummaryMap = std::map<std::string, FieldSummaryMap>;
// One summary per occurrence of a path, in the order met.
using FieldSummaryBatch = std::map<std::string, std::vector<FieldSummary>>;

// CRC-32 (zlib's crc32, ISO-HDLC) of the text's bytes.
uint32_t Crc32OfString(std::string_view text);

// Appends to `batch` one summary per member met at any depth of `document`
// (objects by ascending key, arrays element by element), under the member's
// dotted path below `prefix` and with `list_id`. Array positions never enter
// a path. A document that is neither object nor array adds nothing. A failure
// is logged at CRITICAL and thrown as std::runtime_error "Error while
// retrieving keys and metadata centroid map: " + cause, once per level of
// nesting it crosses; `batch` keeps what was added before it. std::bad_alloc
// leaves as itself.
void SummarizeItemMetadata(const nlohmann::json& document, uint32_t list_id, FieldSummaryBatch& batch,
                           const std::string& prefix = "");

// Folds `news` (summaries of one path) into `map`: ranges widen (the
// non-numeric pair is skipped), hash lists become the ascending distinct
// union. Entries of lists absent from `news` stay as they are.
void MergeFieldSummaries(FieldSummaryMap& map, const std::vector<FieldSummary>& news);

// The FlatBuffers bytes of `map`: entries by ascending list id, scalars
// equal to their defaults left out, `value_hashes` always written.
std::vector<uint8_t> WriteFieldSummaryBuffer(const FieldSummaryMap& map);

// Decodes bytes written by WriteFieldSummaryBuffer (or any valid buffer of
// that schema); a repeated list id keeps the later entry. The bytes are
// verified first: a buffer that fails is refused with std::runtime_error
// "The field summary buffer is malformed." and nothing outside it is read.
FieldSummaryMap ReadFieldSummaryMap(const uint8_t* data, size_t size);
inline FieldSummaryMap ReadFieldSummaryMap(const std::vector<uint8_t>& bytes) {
  return ReadFieldSummaryMap(bytes.data(), bytes.size());
}

// Runs the checks ReadFieldSummaryMap runs first, and fails as it does,
// without decoding: afterwards the bytes may be read in place.
void VerifyFieldSummaryBuffer(const uint8_t* data, size_t size);

// ReadFieldSummaryMap for a stored summary, as the query and upsert paths
// report a bad one: logged at CRITICAL and thrown as std::runtime_error
// "Error while converting buffer to map of centroid map: " + cause.
FieldSummaryMap DecodeStoredSummary(const std::vector<uint8_t>& bytes);
// VerifyFieldSummaryBuffer for a stored summary, failing as
// DecodeStoredSummary does.
void VerifyStoredSummary(const std::vector<uint8_t>& bytes);

}  // namespace tavrel
