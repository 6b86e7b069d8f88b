/*
 * Builds, merges, stores and reads the per-list summaries of metadata field paths.
 * SummarizeItemMetadata passes a BatchSink to summary_walk::Walk. In the sink, Begin starts one
 * occurrence and hands out its hash list to fill, and End stores that occurrence with its range
 * under the path. MergeFieldSummaries folds one path's occurrences into a FieldSummaryMap.
 * WriteFieldSummaryBuffer turns that map into FlatBuffers bytes, and ReadFieldSummaryMap turns
 * such bytes back into a map after verifying them. The Stored variants add the decode message and
 * a CRITICAL log to any runtime_error.
 */
#include "filter/field_summary.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/logger.h"
#include "filter/summary_walk.h"
#include "schemas/field_summary_generated.h"

namespace tavrel {

namespace fb = ::flatbuffers;
namespace sc = ::tavrel::schema;

namespace {

// Matches the builder's usual starting size; summaries are small.
constexpr size_t kInitialBuilderBytes = 1024;
constexpr const char* kMalformed = "The field summary buffer is malformed.";
constexpr const char* kDecodeError = "Error while converting buffer to map of centroid map: ";

// One FieldSummary per occurrence, appended to the batch.
class BatchSink {
 public:
  BatchSink(FieldSummaryBatch& batch, uint32_t list_id) : batch_(batch), list_id_(list_id) {}

  // Begin resets current_, so every End must follow its own Begin. The returned reference stays
  // valid only until the next Begin.
  std::vector<uint32_t>& Begin(const std::string& path) {
    batch_.try_emplace(path);  // the path is listed even when its summary fails
    current_ = FieldSummary{};
    current_.list_id = list_id_;
    return current_.value_hashes;
  }
  void End(const std::string& path, double min, double max) {
    current_.min = min;
    current_.max = max;
    // The summary is moved out, leaving current_ moved-from until the next Begin resets it.
    batch_[path].push_back(std::move(current_));
  }

 private:
  FieldSummaryBatch& batch_;
  uint32_t list_id_;
  FieldSummary current_;
};

}  // namespace

uint32_t Crc32OfString(std::string_view text) {
  const uLong start = crc32_z(0L, Z_NULL, 0);
  // crc32_z takes a size_t length, so a text longer than a uInt is hashed whole rather than
  // truncated.
  return static_cast<uint32_t>(crc32_z(start, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

void SummarizeItemMetadata(const nlohmann::json& document, uint32_t list_id, FieldSummaryBatch& batch,
                           const std::string& prefix) {
  BatchSink sink(batch, list_id);
  summary_walk::Walk(document, prefix, sink);
}

void MergeFieldSummaries(FieldSummaryMap& map, const std::vector<FieldSummary>& news) {
  std::vector<uint32_t> touched;
  touched.reserve(news.size());
  for (const FieldSummary& s : news) {
    // A new entry starts with the empty range (High, Low), so the first numeric summary sets both
    // ends. For example, merging (3, 7) gives min 3 and max 7. Merging an empty-range summary
    // changes neither end.
    FieldSummary& node = map[s.list_id];
    touched.push_back(s.list_id);
    node.list_id = s.list_id;
    // Without this check the non-numeric pair (Low, High) would widen the list's range to cover
    // the whole span between the sentinels.
    if (!s.HasNonNumericPair()) {
      node.min = s.min < node.min ? s.min : node.min;
      node.max = s.max > node.max ? s.max : node.max;
    }
    // Hashes are only appended here; they are sorted and deduplicated once per list below.
    node.value_hashes.insert(node.value_hashes.end(), s.value_hashes.begin(), s.value_hashes.end());
  }
  // One sort per list instead of one union per summary: the same ascending,
  // distinct result.
  std::sort(touched.begin(), touched.end());
  // Each list is deduplicated here so that its hashes are sorted only once, however many summaries
  // it received.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (uint32_t list_id : touched) {
    std::vector<uint32_t>& hashes = map[list_id].value_hashes;
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  }
}

std::vector<uint8_t> WriteFieldSummaryBuffer(const FieldSummaryMap& map) {
  fb::FlatBufferBuilder builder(kInitialBuilderBytes);
  std::vector<fb::Offset<sc::FieldSummaryEntry>> entries;
  entries.reserve(map.size());
  for (const auto& [list_id, summary] : map) {
    // FlatBuffers cannot build a vector while a table is being built, so the hash vector is
    // created before its entry.
    const auto hashes = builder.CreateVector(summary.value_hashes);
    // The map is ordered, so the entries are written by ascending list id.
    entries.push_back(sc::CreateFieldSummaryEntry(builder, list_id, summary.min, summary.max, hashes));
  }
  const auto root = sc::CreateFieldSummaryBuffer(builder, builder.CreateVector(entries));
  builder.Finish(root);
  const uint8_t* bytes = builder.GetBufferPointer();
  // The bytes are copied out because the builder's buffer is freed together with the builder.
  return std::vector<uint8_t>(bytes, bytes + builder.GetSize());
}

void VerifyFieldSummaryBuffer(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0 || size >= FLATBUFFERS_MAX_BUFFER_SIZE) throw std::runtime_error(kMalformed);
  // Every table takes at least 4 bytes, so this table limit never refuses a
  // valid buffer, however many lists it covers.
  fb::Verifier::Options options;
  // For example, a buffer of 100 bytes allows 26 tables.
  options.max_tables = static_cast<fb::uoffset_t>(size / 4 + 1);
  fb::Verifier verifier(data, size, options);
  if (!sc::VerifyFieldSummaryBufferBuffer(verifier)) throw std::runtime_error(kMalformed);
}

FieldSummaryMap ReadFieldSummaryMap(const uint8_t* data, size_t size) {
  VerifyFieldSummaryBuffer(data, size);
  FieldSummaryMap map;
  const auto* entries = sc::GetFieldSummaryBuffer(data)->entries();
  // A buffer written without an entries vector reads as an empty map.
  if (entries == nullptr) return map;
  for (const sc::FieldSummaryEntry* entry : *entries) {
    FieldSummary summary;
    summary.list_id = entry->list_id();
    summary.min = entry->min();
    summary.max = entry->max();
    if (const auto* hashes = entry->value_hashes()) summary.value_hashes.assign(hashes->begin(), hashes->end());
    // Assigning by key means a later entry with the same list id replaces an earlier one.
    map[summary.list_id] = std::move(summary);
  }
  return map;
}

FieldSummaryMap DecodeStoredSummary(const std::vector<uint8_t>& bytes) {
  try {
    return ReadFieldSummaryMap(bytes);
  } catch (const std::runtime_error& e) {
    const std::string message = kDecodeError + std::string(e.what());
    LogCriticalAndThrow<std::runtime_error>(IndexLogger(), message);
  }
}

void VerifyStoredSummary(const std::vector<uint8_t>& bytes) {
  try {
    VerifyFieldSummaryBuffer(bytes.data(), bytes.size());
  } catch (const std::runtime_error& e) {
    const std::string message = kDecodeError + std::string(e.what());
    LogCriticalAndThrow<std::runtime_error>(IndexLogger(), message);
  }
}

}  // namespace tavrel
