// Post-filtering: which fetched candidates match, and the selection of
// those, either copied out of a merged batch or viewed in the lists where
// they lie through a table of kept rows (cached blocks remembering what each
// recent filter kept).
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/first_failure.h"
#include "base/parallel_work.h"
#include "engine/list_memo.h"
#include "filter/filter.h"
#include "filter/member_reader.h"
#include "search/work_costs.h"

namespace tavrel {

namespace {

// Items per unit of parallel work. Blocks never span two lists, so each
// reads one array of texts.
constexpr size_t kBlockItems = 512;

const std::string kNoText;

// `count` consecutive items numbered from `first`; item i's text is
// texts[i], or texts[rows[i]] when `rows` is set (null texts: every text is
// empty).
struct TextBlock {
  const std::string* texts;
  const uint32_t* rows;
  uint64_t first;
  uint64_t count;
};

// What the blocks of one filtering found that fails it, each the failure of
// the lowest item of its kind, as one pass over the items in order would
// meet it: any other failure (std::bad_alloc) first, then a text that is
// not JSON, then an evaluation that threw.
struct MatchFailures {
  FirstFailure other;
  FirstFailure parse;
  FirstFailure eval;
};

// Parses and evaluates the items of `block`, keeping the matching ones in
// `kept`. After an evaluation failure the remaining texts are still parsed,
// since a text that is not JSON takes precedence over it. Items above the
// lowest item whose evaluation failed so far in any block are parsed but
// not evaluated: their outcome cannot matter, and a filter whose searches
// exceed their budget fails the call once rather than once per block.
void RunBlock(const FilterMatcher& matcher, const TextBlock& block, RegexScratch& scratch,
              std::vector<uint32_t>& kept, MatchFailures& failures) {
  failures.other.Run(block.first, [&] {
    const Json no_metadata = Json::object();
    MemberReader reader(matcher.root_fields());  // only the members the filter can read are built
    std::string parse_error;
    for (uint64_t i = 0; i < block.count; ++i) {
      const uint64_t item = block.first + i;
      const std::string& text =
          block.texts == nullptr ? kNoText : block.texts[block.rows == nullptr ? i : block.rows[i]];
      const Json* document = text.empty() ? &no_metadata : reader.Read(text, parse_error);
      if (document == nullptr) {
        failures.parse.Capture(
            item, std::make_exception_ptr(std::invalid_argument("Invalid JSON string provided: " + parse_error)));
        return;
      }
      if (item > failures.eval.lowest()) continue;
      failures.eval.Run(item, [&] {
        if (matcher.Matches(*document, scratch)) kept.push_back(static_cast<uint32_t>(item));
      });
    }
  });
}

// Cuts `count` items numbered from `first` into blocks.
void AddBlocks(const std::string* texts, const uint32_t* rows, uint64_t first, uint64_t count,
               std::vector<TextBlock>& blocks) {
  for (uint64_t begin = 0; begin < count; begin += kBlockItems) {
    const uint64_t size = std::min<uint64_t>(kBlockItems, count - begin);
    if (rows != nullptr) {
      blocks.push_back({texts, rows + begin, first + begin, size});
    } else {
      blocks.push_back({texts == nullptr ? nullptr : texts + begin, nullptr, first + begin, size});
    }
  }
}

void CheckFilterable(uint64_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("A candidate batch holds too many items to filter.");
  }
}

// Rethrows the first failure of the filtering, if any, logged as the
// filter's callers expect.
void RethrowFirstFailure(MatchFailures& failures) {
  failures.other.RethrowIfAny();
  try {
    failures.parse.RethrowIfAny();
  } catch (const std::invalid_argument& e) {
    IndexLogger().Critical(e.what());
    throw;
  }
  try {
    failures.eval.RethrowIfAny();
  } catch (const std::invalid_argument& e) {  // the evaluator's own errors
    LogFilterError(e.what());
    throw;
  }
}

// Runs the blocks (ascending, covering items 0 .. n - 1) on a team sized by
// their work and reports as one pass over the items in order would.
std::vector<uint32_t> MatchBlocks(const FilterMatcher& matcher, const std::vector<TextBlock>& blocks, uint64_t n) {
  std::vector<std::vector<uint32_t>> kept(blocks.size());
  if (blocks.empty()) return {};
  MatchFailures failures;
  const int team = static_cast<int>(
      std::min<uint64_t>(blocks.size(), static_cast<uint64_t>(TeamForWork(kFilterItemNs * static_cast<double>(n)))));
#pragma omp parallel num_threads(team) if (team > 1)
  {
    RegexScratch scratch;  // allocates nothing; RunBlock records every failure
#pragma omp for schedule(dynamic, 1)
    for (size_t b = 0; b < blocks.size(); ++b) RunBlock(matcher, blocks[b], scratch, kept[b], failures);
  }
  RethrowFirstFailure(failures);
  size_t total = 0;
  for (const std::vector<uint32_t>& block : kept) total += block.size();
  std::vector<uint32_t> positions;
  positions.reserve(total);
  for (const std::vector<uint32_t>& block : kept) positions.insert(positions.end(), block.begin(), block.end());
  return positions;
}

// Item `item`'s row in the arrays of `rows`.
uint64_t RowOf(const ListRows& rows, uint64_t item) { return rows.kept_rows == nullptr ? item : rows.kept_rows[item]; }

// Refuses a selection that is not ascending or names an item beyond `size`.
void CheckSelection(const std::vector<uint32_t>& items, uint64_t size, Logger& logger) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] >= size || (i != 0 && items[i] <= items[i - 1])) {
      LogCriticalAndThrow<std::out_of_range>(logger, "Index out of bounds while filtering item_ids");
    }
  }
}

// Per list j of the lists `bounds` delimits, the kept items are
// items[from[j] .. from[j + 1]) of the returned `from`; `partial_items`
// counts those of lists kept in part.
std::vector<uint64_t> KeptRanges(const std::vector<uint32_t>& items, const std::vector<uint64_t>& bounds,
                                 uint64_t n_lists, uint64_t& partial_items) {
  std::vector<uint64_t> from(n_lists + 1);
  partial_items = 0;
  for (uint64_t j = 0; j <= n_lists; ++j) {
    from[j] = static_cast<uint64_t>(std::lower_bound(items.begin(), items.end(), bounds[j]) - items.begin());
    if (j != 0) {
      const uint64_t kept = from[j] - from[j - 1];
      if (kept != 0 && kept != bounds[j] - bounds[j - 1]) partial_items += kept;
    }
  }
  return from;
}

}  // namespace

std::vector<uint32_t> MatchingPositions(const FilterMatcher& matcher, const std::vector<std::string>& metadata) {
  const uint64_t n = metadata.size();
  CheckFilterable(n);
  std::vector<TextBlock> blocks;
  AddBlocks(metadata.data(), nullptr, 0, n, blocks);
  return MatchBlocks(matcher, blocks, n);
}

std::vector<uint32_t> MatchingItems(const FilterMatcher& matcher, const CandidateLists& lists) {
  CheckFilterable(lists.size());
  const std::vector<uint64_t>& bounds = lists.token_indices();
  // A whole cached block may remember what this filter kept of it; the
  // other lists are read.
  const auto memo_of = [&](uint64_t j) -> ListMemoSlot* {
    const ListRows& rows = lists.list(j);
    return rows.count != 0 && rows.kept_rows == nullptr ? rows.memo : nullptr;
  };
  // The memo in a block's slot, or null (once per list, not per item).
  const auto slot_memo = [](ListMemoSlot* slot) { return slot == nullptr ? nullptr : slot->memo.get(); };
  std::string key;
  std::vector<const std::vector<uint32_t>*> remembered(lists.n_lists(), nullptr);
  std::vector<TextBlock> blocks;
  uint64_t read = 0;
  for (uint64_t j = 0; j < lists.n_lists(); ++j) {
    const ListRows& rows = lists.list(j);
    ListMemo* memo = slot_memo(memo_of(j));
    if (memo != nullptr) {
      if (key.empty()) key = matcher.filter().dump();
      remembered[j] = memo->Find(key, rows.count);
      if (remembered[j] != nullptr) continue;
    }
    AddBlocks(rows.metadata, rows.kept_rows, bounds[j], rows.count, blocks);
    read += rows.count;
  }
  // Throws on any failure, before anything is remembered.
  const std::vector<uint32_t> matched = MatchBlocks(matcher, blocks, read);

  std::vector<uint32_t> items;
  items.reserve(matched.size());
  auto next = matched.begin();
  for (uint64_t j = 0; j < lists.n_lists(); ++j) {
    const uint32_t first = static_cast<uint32_t>(bounds[j]);
    if (remembered[j] != nullptr) {
      for (uint32_t row : *remembered[j]) items.push_back(first + row);
      continue;
    }
    const auto end = std::lower_bound(next, matched.end(), bounds[j + 1]);
    ListMemoSlot* slot = memo_of(j);
    if (slot != nullptr) {
      std::vector<uint32_t> rows(end - next);
      for (size_t r = 0; r < rows.size(); ++r) rows[r] = next[r] - first;
      ListMemo* memo = slot_memo(slot);
      if (memo == nullptr) {
        auto made = std::make_shared<ListMemo>();
        memo = made.get();
        slot->memo = std::move(made);
      }
      if (key.empty()) key = matcher.filter().dump();
      memo->Remember(key, lists.list(j).count, std::move(rows));
    }
    items.insert(items.end(), next, end);
    next = end;
  }
  return items;
}

CandidateLists SelectItems(CandidateLists lists, const std::vector<uint32_t>& items, Logger& logger) {
  CheckSelection(items, lists.size(), logger);
  if (items.empty()) return CandidateLists();
  if (items.size() == lists.size()) return lists;  // ascending and in range: every item
  // Lists kept whole are passed on as they are; a list kept in part gets a
  // table of its kept rows and is read through it where it lies, so no
  // vector is copied. The selection keeps the lists it views alive.
  struct Selection {
    Selection(CandidateLists lists, uint64_t n_rows) : source(std::move(lists)), rows(new uint32_t[n_rows]) {}
    const CandidateLists source;
    const std::unique_ptr<uint32_t[]> rows;  // every table is written before it is read
  };
  uint64_t partial_items = 0;
  const std::vector<uint64_t> from = KeptRanges(items, lists.token_indices(), lists.n_lists(), partial_items);
  auto selection = std::make_shared<Selection>(std::move(lists), partial_items);
  const CandidateLists* source = &selection->source;
  const std::vector<uint64_t>& bounds = source->token_indices();
  uint32_t* next_row = selection->rows.get();

  CandidateLists out;
  out.set_dimension(source->dimension());
  for (uint64_t j = 0; j < source->n_lists(); ++j) {
    const ListRows& rows = source->list(j);
    const uint64_t kept = from[j + 1] - from[j];
    if (kept == rows.count) {
      out.Add(rows, j == 0 ? selection : nullptr);
      continue;
    }
    ListRows view;
    view.count = kept;
    if (kept != 0) {
      view.ids = rows.ids;
      view.metadata = rows.metadata;
      view.vectors = rows.vectors;
      view.kept_rows = next_row;
      for (uint64_t k = from[j]; k < from[j + 1]; ++k) {
        *next_row++ = static_cast<uint32_t>(RowOf(rows, items[k] - bounds[j]));
      }
    }
    out.Add(view, j == 0 ? selection : nullptr);
  }
  return out;
}

CandidateBatch SelectCandidates(const CandidateBatch& batch, const std::vector<uint32_t>& positions, Logger& logger) {
  CandidateBatch selected;
  if (positions.empty()) return selected;
  const auto refuse = [&](const char* message) { LogCriticalAndThrow<std::out_of_range>(logger, message); };

  selected.item_ids.reserve(positions.size());
  for (uint32_t p : positions) {
    if (p >= batch.item_ids.size()) refuse("Index out of bounds while filtering item_ids");
    selected.item_ids.push_back(batch.item_ids[p]);
  }
  selected.metadata.reserve(positions.size());
  for (uint32_t p : positions) {
    if (p >= batch.metadata.size()) refuse("Index out of bounds while filtering metadata");
    selected.metadata.push_back(batch.metadata[p]);
  }

  const uint64_t width = batch.payloads.cols;
  if (batch.payloads.data.size() < batch.payloads.rows * width) {
    throw std::invalid_argument("Candidate payloads do not match their shape.");
  }
  std::vector<uint8_t> bytes(width * positions.size());
  uint8_t* out = bytes.data();
  for (uint32_t p : positions) {
    if (p >= batch.payloads.rows) refuse("Index out of bounds while filtering payloads");
    if (width != 0) std::memcpy(out, batch.payloads.Row(p), width);
    out += width;
  }
  selected.payloads = Matrix<uint8_t>(std::move(bytes), width);

  // Every list keeps its place, so the query plan's list positions still
  // name the same lists.
  const std::vector<uint64_t>& old_bounds = batch.token_indices;
  selected.token_indices.resize(old_bounds.size());
  if (!old_bounds.empty()) {
    const auto count_below = [&](uint64_t bound) {
      return static_cast<uint64_t>(std::lower_bound(positions.begin(), positions.end(), bound) - positions.begin());
    };
    selected.token_indices[0] = 0;
    for (size_t j = 1; j < old_bounds.size(); ++j) {
      // Bounds that decrease (never made by the engine) give an empty range.
      const uint64_t in_list = old_bounds[j] >= old_bounds[j - 1]
                                   ? count_below(old_bounds[j]) - count_below(old_bounds[j - 1])
                                   : 0;
      selected.token_indices[j] = selected.token_indices[j - 1] + in_list;
    }
  }
  return selected;
}

}  // namespace tavrel
