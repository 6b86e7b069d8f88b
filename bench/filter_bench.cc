// Where the time of post-filtering goes, on the filter functions directly
// (no Python, no engine):
//   filter_bench [items=100000] [width=512] [trials=5]
// Builds a candidate batch of `items` rows of `width` payload bytes whose
// metadata texts look like the Python benchmark's (about 100 bytes: an int,
// a float, a string tag, a list of tags), then prints the best time of
//   parse    Json::parse of every metadata text into a whole document
//   check    CheckMetadataText of every text: the JSON library's lexing
//            alone, no document
//   match    MatchingPositions: one pass through each text that builds
//            only the members the filter reads, and evaluating, every item
//   select   SelectCandidates: copying the kept ids, texts and payload rows
// for filters of about 50%, 10% and 1% selectivity; "beyond lexing" is
// match - check: what filtering costs beyond the library's lexing of the
// same texts (below zero: filtering does not use that lexer).
// Then the two ways a query filters its candidates, on the same items held
// as 316 lists of their own (as cached blocks hold them):
//   merged   copying every list into one batch (as the merge of cached
//            lists does), MatchingPositions, SelectCandidates;
//   in place MatchingItems over the lists where they lie, SelectItems (a
//            row table per list kept in part; no vector copied);
//   again    MatchingItems once more with the same filter over lists that
//            are cached blocks, which remember what it kept of them.
// Team size: the OpenMP runtime's default (OMP_NUM_THREADS).
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/list_cache.h"
#include "filter/filter.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Work>
double BestOf(int trials, Work&& work) {
  double best = 1e300;
  for (int t = 0; t < trials; ++t) {
    const auto start = Clock::now();
    work();
    best = std::min(best, Since(start));
  }
  return best;
}

CandidateBatch MakeBatch(uint64_t n, uint64_t width) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> bucket(0, 999), tag(0, 9), letter(0, 25);
  std::uniform_real_distribution<double> price(0, 100);
  CandidateBatch batch;
  for (uint64_t i = 0; i < n; ++i) {
    batch.item_ids.push_back(std::to_string(i));
    char text[200];
    std::snprintf(text, sizeof(text),
                  R"({"bucket": %d, "price": %.2f, "tag": "tag-%d", "tags": ["%c", "%c", "%c"], "note": "item metadata"})",
                  bucket(generator), price(generator), tag(generator), 'a' + letter(generator),
                  'a' + letter(generator), 'a' + letter(generator));
    batch.metadata.push_back(text);
  }
  batch.payloads = Matrix<uint8_t>(std::vector<uint8_t>(n * width, 1), width);
  for (uint64_t j = 0; j <= 316; ++j) batch.token_indices.push_back(n * j / 316);
  return batch;
}

// The batch's lists, each in arrays of its own like a cached block.
struct Blocks {
  explicit Blocks(const CandidateBatch& batch) : memos(batch.token_indices.size()) {
    const uint64_t width = batch.payloads.cols;
    for (size_t j = 0; j + 1 < batch.token_indices.size(); ++j) {
      const uint64_t begin = batch.token_indices[j], end = batch.token_indices[j + 1];
      ids.emplace_back(batch.item_ids.begin() + begin, batch.item_ids.begin() + end);
      metadata.emplace_back(batch.metadata.begin() + begin, batch.metadata.begin() + end);
      vectors.emplace_back((end - begin) * width / sizeof(float));
      std::memcpy(vectors.back().data(), batch.payloads.Row(begin), (end - begin) * width);
      ListRows rows;
      rows.count = end - begin;
      rows.ids = ids.back().data();
      rows.metadata = metadata.back().data();
      rows.vectors = vectors.back().data();
      lists.Add(rows, nullptr);
      rows.memo = &memos[j];
      cached.Add(rows, nullptr);
    }
    lists.set_dimension(width / sizeof(float));
    cached.set_dimension(width / sizeof(float));
  }

  // One batch of every list, copied as the merge of cached lists copies them.
  CandidateBatch Merged() const {
    CandidateBatch out;
    const uint64_t dim = lists.dimension();
    out.token_indices.push_back(0);
    std::vector<uint8_t> bytes(lists.size() * dim * sizeof(float));
    for (size_t j = 0; j < ids.size(); ++j) {
      out.item_ids.insert(out.item_ids.end(), ids[j].begin(), ids[j].end());
      out.metadata.insert(out.metadata.end(), metadata[j].begin(), metadata[j].end());
      std::memcpy(bytes.data() + out.token_indices.back() * dim * sizeof(float), vectors[j].data(),
                  vectors[j].size() * sizeof(float));
      out.token_indices.push_back(out.item_ids.size());
    }
    out.payloads = Matrix<uint8_t>(std::move(bytes), dim * sizeof(float));
    return out;
  }

  std::vector<std::vector<std::string>> ids, metadata;
  std::vector<std::vector<float>> vectors;
  std::vector<ListMemoSlot> memos;
  CandidateLists lists;
  CandidateLists cached;  // the same lists as cached blocks, with filter memos
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t width = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const int trials = argc > 3 ? std::atoi(argv[3]) : 5;
  const CandidateBatch batch = MakeBatch(n, width);
  uint64_t bytes = 0;
  for (const std::string& text : batch.metadata) bytes += text.size();
  std::printf("%llu items, %llu payload bytes each, mean metadata %.0f bytes, %d threads\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(width),
              static_cast<double>(bytes) / n, omp_get_max_threads());

  std::vector<Json> documents(n);
  const double parse = BestOf(trials, [&] {
#pragma omp parallel for schedule(dynamic, 512)
    for (uint64_t i = 0; i < n; ++i) documents[i] = Json::parse(batch.metadata[i]);
  });
  std::printf("parse every text: %.1f ms (%.2f us per item per thread)\n", parse * 1e3,
              parse * 1e6 * omp_get_max_threads() / n);
  const double check = BestOf(trials, [&] {
#pragma omp parallel for schedule(dynamic, 512)
    for (uint64_t i = 0; i < n; ++i) CheckMetadataText(batch.metadata[i]);
  });
  std::printf("syntax check only (no document built): %.1f ms\n", check * 1e3);


  std::printf("%-32s %6s %9s %14s %9s %9s\n", "filter", "kept", "match ms", "beyond lexing", "select ms",
              "total ms");
  for (const char* text : {R"({"price": {"$lt": 50.0}})", R"({"tag": "tag-3"})", R"({"bucket": {"$lt": 10}})",
                           R"({"tags": {"$in": ["q"]}})", R"({"tag": {"$regex": "-3$"}})",
                           R"({"note": {"$regex": "^(\\w+ )*metadata$"}})"}) {
    const FilterMatcher matcher(ParseFilter(text));
    std::vector<uint32_t> kept;
    const double match = BestOf(trials, [&] { kept = MatchingPositions(matcher, batch.metadata); });
    CandidateBatch selected;
    const double select = BestOf(trials, [&] { selected = SelectCandidates(batch, kept, Logger::Instance()); });
    std::printf("%-32s %5.1f%% %9.1f %14.1f %9.1f %9.1f\n", text, 100.0 * kept.size() / n, match * 1e3,
                (match - check) * 1e3, select * 1e3, (match + select) * 1e3);
  }

  const Blocks blocks(batch);
  std::printf("\nmerged: merge + match + select; in place: match + select over the lists (ms)\n");
  std::printf("%-32s %6s %7s %7s %7s %8s | %7s %7s %8s %6s | %7s\n", "filter", "kept", "merge", "match",
              "select", "merged", "match", "select", "in place", "ratio", "again");
  for (const char* text : {R"({"price": {"$lt": 50.0}})", R"({"tag": "tag-3"})", R"({"bucket": {"$lt": 10}})"}) {
    const FilterMatcher matcher(ParseFilter(text));
    CandidateBatch merged;
    const double merge = BestOf(trials, [&] { merged = blocks.Merged(); });
    std::vector<uint32_t> kept;
    const double match = BestOf(trials, [&] { kept = MatchingPositions(matcher, merged.metadata); });
    CandidateBatch selected;
    const double select = BestOf(trials, [&] { selected = SelectCandidates(merged, kept, Logger::Instance()); });
    std::vector<uint32_t> items;
    const double match_lists = BestOf(trials, [&] { items = MatchingItems(matcher, blocks.lists); });
    CandidateLists selection;
    const double select_lists =
        BestOf(trials, [&] { selection = SelectItems(blocks.lists, items, Logger::Instance()); });
    MatchingItems(matcher, blocks.cached);  // remembered from here on
    std::vector<uint32_t> again_items;
    const double again = BestOf(trials, [&] { again_items = MatchingItems(matcher, blocks.cached); });
    if (items != kept || again_items != kept || selection.size() != selected.item_ids.size()) {
      std::fprintf(stderr, "the two ways disagree on %s\n", text);
      return 1;
    }
    const double before = merge + match + select, after = match_lists + select_lists;
    std::printf("%-32s %5.1f%% %7.1f %7.1f %7.1f %8.1f | %7.1f %7.1f %8.1f %6.2f | %7.2f\n", text,
                100.0 * kept.size() / n, merge * 1e3, match * 1e3, select * 1e3, before * 1e3, match_lists * 1e3,
                select_lists * 1e3, after * 1e3, before / after, again * 1e3);
  }
  return 0;
}
