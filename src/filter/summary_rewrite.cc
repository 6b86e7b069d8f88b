/*
 * Reads a stored field summary (a flatbuffer of entries keyed by list id) and rewrites it with new
 * per-list facts. The StoredSummary constructor records the entries and whether their list ids
 * strictly ascend. WidenedBy reports whether the facts reach beyond what an entry already covers.
 * Merged writes a new buffer that folds facts into matching entries, adds entries for new lists
 * and copies the rest unchanged. MergeListFacts does the folding: it widens min and max and keeps
 * hashes sorted and unique.
 */
#include "filter/summary_rewrite.h"

#include <algorithm>
#include <cstddef>

#include "schemas/field_summary_generated.h"

namespace tavrel {

namespace fb = ::flatbuffers;
namespace sc = ::tavrel::schema;

namespace {

using Entries = fb::Vector<fb::Offset<sc::FieldSummaryEntry>>;

// The entries are held as an untyped pointer; this turns it back into the flatbuffer vector.
const Entries* EntriesOf(const void* entries) { return static_cast<const Entries*>(entries); }

// The hashes of an entry as stored (none when the vector is absent).
struct StoredHashes {
  const uint32_t* data = nullptr;
  size_t size = 0;
  explicit StoredHashes(const sc::FieldSummaryEntry& entry) {
    if (const auto* hashes = entry.value_hashes()) {
      data = hashes->data();
      size = hashes->size();
    }
  }
  const uint32_t* end() const { return data + size; }
};

// The entry of `list_id` in ascending `entries`, or null.
const sc::FieldSummaryEntry* FindEntry(const Entries& entries, uint32_t list_id) {
  // Halving search, correct only when ids strictly ascend, which is what the constructor's usable_
  // check records.
  size_t low = 0;
  size_t high = entries.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const uint32_t id = entries.Get(static_cast<fb::uoffset_t>(middle))->list_id();
    if (id == list_id) return entries.Get(static_cast<fb::uoffset_t>(middle));
    if (id < list_id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}

// An entry's summary with one list's facts folded in (a list without an
// entry starts empty).
FieldSummary MergedEntry(const sc::FieldSummaryEntry* entry, uint32_t list_id,
                         const SummaryUpdate::ListFacts& facts) {
  FieldSummary node;
  node.list_id = list_id;
  if (entry != nullptr) {
    node.min = entry->min();
    node.max = entry->max();
    const StoredHashes stored(*entry);
    // Reserving room for the new hashes too means MergeListFacts' insert does not reallocate.
    node.value_hashes.reserve(stored.size + facts.hashes.size());
    node.value_hashes.assign(stored.data, stored.end());
  }
  MergeListFacts(node, facts);
  return node;
}

}  // namespace

void MergeListFacts(FieldSummary& node, const SummaryUpdate::ListFacts& facts) {
  // Folds ranges; for example, stored [3, 9] with merge [1, 4] gives [1, 9].
  node.min = facts.merge_min < node.min ? facts.merge_min : node.min;
  node.max = facts.merge_max > node.max ? facts.merge_max : node.max;
  std::vector<uint32_t>& hashes = node.value_hashes;
  hashes.insert(hashes.end(), facts.hashes.begin(), facts.hashes.end());
  // Appending, then sorting and removing duplicates: stored {2, 7} with facts {7, 4} gives {2, 4,
  // 7}.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

StoredSummary::StoredSummary(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
  const Entries* entries = sc::GetFieldSummaryBuffer(bytes.data())->entries();
  entries_ = entries;
  // An absent entries vector stays usable; ids that repeat or descend, such as 1, 3, 3, clear it
  // at the first offending pair.
  usable_ = true;
  if (entries == nullptr) return;
  for (fb::uoffset_t i = 1; i < entries->size() && usable_; ++i) {
    usable_ = entries->Get(i - 1)->list_id() < entries->Get(i)->list_id();
  }
}

bool StoredSummary::WidenedBy(const SummaryUpdate::PathFacts& facts) const {
  const Entries* entries = EntriesOf(entries_);
  for (const auto& [list_id, list] : facts) {
    const sc::FieldSummaryEntry* entry = entries == nullptr ? nullptr : FindEntry(*entries, list_id);
    // A list with no stored entry always counts as widened.
    if (entry == nullptr) return true;
    if (entry->min() > list.test_min || list.test_max > entry->max()) return true;
    const StoredHashes stored(*entry);
    // Stored hashes read from bytes may be out of order, so binary search is used only when they
    // are sorted, and a linear scan otherwise.
    const bool sorted = std::is_sorted(stored.data, stored.end());
    for (uint32_t hash : list.hashes) {
      const bool held = sorted ? std::binary_search(stored.data, stored.end(), hash)
                               : std::find(stored.data, stored.end(), hash) != stored.end();
      if (!held) return true;
    }
  }
  return false;
}

std::vector<uint8_t> StoredSummary::Merged(const SummaryUpdate::PathFacts& facts) const {
  const Entries* entries = EntriesOf(entries_);
  const size_t stored = entries == nullptr ? 0 : entries->size();
  size_t added = 0;
  for (const auto& entry : facts) added += entry.second.hashes.size();
  // Room for the whole result at once: the bytes written do not depend on
  // the builder's starting size, and no growth copies them again.
  fb::FlatBufferBuilder builder(size_ + 4 * added + 64 * facts.size() + 1024);
  std::vector<fb::Offset<sc::FieldSummaryEntry>> written;
  written.reserve(stored + facts.size());
  const auto write = [&](const FieldSummary& summary) {
    const auto hashes = builder.CreateVector(summary.value_hashes);
    written.push_back(sc::CreateFieldSummaryEntry(builder, summary.list_id, summary.min, summary.max, hashes));
  };
  // Stored entries and touched lists in one pass of ascending list id.
  auto fact = facts.begin();
  // Walks one past the last stored entry so the final pass, with a null entry, flushes facts above
  // every stored id. Facts must ascend by list id. Stored ids 2 and 5 with facts 1, 5 and 7 write
  // 1 (new), 2 (copied), 5 (merged) and 7 (new).
  for (size_t i = 0; i <= stored; ++i) {
    const sc::FieldSummaryEntry* entry = i < stored ? entries->Get(static_cast<fb::uoffset_t>(i)) : nullptr;
    for (; fact != facts.end() && (entry == nullptr || fact->first < entry->list_id()); ++fact) {
      write(MergedEntry(nullptr, fact->first, fact->second));
    }
    if (entry == nullptr) break;
    if (fact != facts.end() && fact->first == entry->list_id()) {
      write(MergedEntry(entry, fact->first, fact->second));
      ++fact;
      continue;
    }
    const StoredHashes hashes(*entry);
    // An entry no fact touches is copied as stored, hashes included.
    const auto copied = builder.CreateVector(hashes.data, hashes.size);
    written.push_back(sc::CreateFieldSummaryEntry(builder, entry->list_id(), entry->min(), entry->max(), copied));
  }
  const auto root = sc::CreateFieldSummaryBuffer(builder, builder.CreateVector(written));
  builder.Finish(root);
  const uint8_t* bytes = builder.GetBufferPointer();
  // The builder owns its buffer and is destroyed on return, so the bytes are copied out.
  return std::vector<uint8_t>(bytes, bytes + builder.GetSize());
}

}  // namespace tavrel
