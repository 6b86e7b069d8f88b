// Field summaries: the value hash, the walk over one metadata document, the
// stored buffer (bytes from an independent layout), and the upkeep that
// widens stored buffers at an upsert.
#include <gtest/gtest.h>
#include <omp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/field_summary.h"
#include "filter/summary_upkeep.h"
#include "schemas/field_summary_generated.h"
#include "testing/error_text.h"
#include "testing/log_capture.h"
#include "testing/summary_fixture.h"
#include "testing/summary_golden.h"
#include "testing/team_size.h"

namespace tavrel {

// gtest finds this overload by argument-dependent lookup in namespace tavrel and uses it to print
// a FieldSummary in failure messages: the list id, min..max, then the hashes in their stored
// order.
void PrintTo(const FieldSummary& s, std::ostream* os) {
  *os << "{list " << s.list_id << ", " << s.min << ".." << s.max << ", hashes [";
  for (uint32_t h : s.value_hashes) *os << h << " ";
  *os << "]}";
}

namespace field_summary_test {

using Bytes = std::vector<uint8_t>;
using testing::LogCapture;
using testing::ExpectThrowWithMessage;

// kLow..kHigh is the pair a string or boolean value gives (the "non-numeric pair"); kHigh..kLow is
// the inverted, empty range an entry has when no number reached it, so that any number widens it.
constexpr double kLow = kRangeSentinelLow;
constexpr double kHigh = kRangeSentinelHigh;

// Every value hash in these tests is the CRC-32 of the value's text, so expected summaries are
// spelled as Crc of that text.
uint32_t Crc(const std::string& text) { return Crc32OfString(text); }

// Builds an expected summary with its fields in their declared order; `hashes` stays empty when
// omitted, as for entries that saw only numbers or nothing.
FieldSummary Summary(uint32_t list, double min, double max, std::vector<uint32_t> hashes = {}) {
  FieldSummary s;
  s.list_id = list;
  s.min = min;
  s.max = max;
  s.value_hashes = std::move(hashes);
  return s;
}

// The golden table comes from an independent bitwise CRC, so a table-driven implementation must
// agree with it on every listed text; the empty text gives 0.
TEST(FieldSummaryTest, Crc32MatchesAnIndependentBitwiseCrc) {
  for (const auto& [text, crc] : testing::golden::kCrc32) EXPECT_EQ(Crc(text), crc) << text;
  EXPECT_EQ(Crc(""), 0u);
  // Bytes count, not a terminating zero.
  EXPECT_NE(Crc(std::string("a\0b", 3)), Crc("a"));
}

// Pins the two sentinel values, because stored buffers omit range fields equal to them, and checks
// that a default summary starts as list 0 with an empty range and no hashes.
TEST(FieldSummaryTest, SentinelsEndInEleven) {
  EXPECT_EQ(kRangeSentinelLow, -9876543211.0);
  EXPECT_EQ(kRangeSentinelHigh, 9876543211.0);
  const FieldSummary fresh;
  EXPECT_TRUE(fresh.HasEmptyRange());
  EXPECT_EQ(fresh.list_id, 0u);
  EXPECT_TRUE(fresh.value_hashes.empty());
}

// ---- the walk ---------------------------------------------------------------

struct WalkCase {
  // Names the instantiated test, through the name generator below.
  std::string label;
  // Metadata text, parsed with nlohmann::json before the walk.
  std::string document;
  // Per path, the summaries in the order the walk meets the occurrences.
  FieldSummaryBatch expected;
};

class SummarizeWalk : public ::testing::TestWithParam<WalkCase> {};

// Every case walks its document for list 7 and compares the whole batch, so an extra path, a
// missing one or a wrongly ordered occurrence fails alike.
TEST_P(SummarizeWalk, GivesOneSummaryPerOccurrence) {
  FieldSummaryBatch batch;
  SummarizeItemMetadata(nlohmann::json::parse(GetParam().document), 7, batch);
  EXPECT_EQ(batch, GetParam().expected);
}

// The compact dump of the array in "array_of_kinds": an array's own text is hashed alongside each
// string or boolean element, numbers widen the range to 1.5..3, null adds nothing, and the object
// element is walked on as "dims.k".
const std::string kDims = R"([3,"x",1.5,false,null,{"k":1}])";

// A scalar string or boolean gives the non-numeric pair, while an array of strings or an empty
// array keeps the empty range. A top-level array is walked element by element, giving "x" two
// occurrences. A dotted key is not split, and because object keys are visited in byte order, "a"
// and its child "a.b" come before the literal key "a.b". Top-level scalars and {} give no entries.
INSTANTIATE_TEST_SUITE_P(
    FieldSummary, SummarizeWalk,
    ::testing::Values(
        WalkCase{"number", R"({"price": 5})", {{"price", {Summary(7, 5.0, 5.0)}}}},
        WalkCase{"string", R"({"tag": "red"})", {{"tag", {Summary(7, kLow, kHigh, {Crc("red")})}}}},
        WalkCase{"boolean", R"({"ok": true})", {{"ok", {Summary(7, kLow, kHigh, {Crc("true")})}}}},
        WalkCase{"array_of_kinds",
                 R"({"dims": [3, "x", 1.5, false, null, {"k": 1}]})",
                 {{"dims", {Summary(7, 1.5, 3.0, {Crc(kDims), Crc("x"), Crc("false")})}},
                  {"dims.k", {Summary(7, 1.0, 1.0)}}}},
        WalkCase{"nested_objects",
                 R"({"a": {"b": {"c": "v"}}})",
                 {{"a", {Summary(7, kHigh, kLow)}},
                  {"a.b", {Summary(7, kHigh, kLow)}},
                  {"a.b.c", {Summary(7, kLow, kHigh, {Crc("v")})}}}},
        WalkCase{"empty_array", R"({"e": []})", {{"e", {Summary(7, kHigh, kLow, {Crc("[]")})}}}},
        WalkCase{"null_member", R"({"n": null})", {{"n", {Summary(7, kHigh, kLow)}}}},
        WalkCase{"strings_only_array", R"({"t": ["a", "a"]})",
                 {{"t", {Summary(7, kHigh, kLow, {Crc(R"(["a","a"])"), Crc("a"), Crc("a")})}}}},
        WalkCase{"top_level_array", R"([{"x": 1}, {"x": 2}])",
                 {{"x", {Summary(7, 1.0, 1.0), Summary(7, 2.0, 2.0)}}}},
        WalkCase{"dotted_key_kept_whole", R"({"a.b": 1, "a": {"b": 2}})",
                 {{"a", {Summary(7, kHigh, kLow)}},
                  {"a.b", {Summary(7, 2.0, 2.0), Summary(7, 1.0, 1.0)}}}},
        WalkCase{"keys_in_byte_order", R"({"b": 1, "B": 2, "a": 3})",
                 {{"B", {Summary(7, 2.0, 2.0)}}, {"a", {Summary(7, 3.0, 3.0)}}, {"b", {Summary(7, 1.0, 1.0)}}}},
        WalkCase{"top_level_number", "5", {}},
        WalkCase{"top_level_string", R"("s")", {}},
        WalkCase{"top_level_null", "null", {}},
        WalkCase{"empty_object", "{}", {}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.label; });

// The walk rethrows with a prefix at each object level it leaves: here the level of "o" and the
// top level, so the message carries the prefix twice and each wrap logs one CRITICAL line. Entries
// made before the failure stay in the batch: "o" and the still-empty "o.a".
TEST(FieldSummaryTest, WalkFailureIsWrappedOncePerLevelAndKeepsEarlierSummaries) {
  // A string that is not UTF-8 cannot be dumped as array text.
  nlohmann::json document = {{"o", {{"a", nlohmann::json::array({std::string("\xff")})}}}};
  FieldSummaryBatch batch;
  LogCapture log;
  const std::string cause = "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF";
  const std::string prefix = "Error while retrieving keys and metadata centroid map: ";
  ExpectThrowWithMessage<std::runtime_error>([&] { SummarizeItemMetadata(document, 1, batch); },
                                             prefix + prefix + cause);
  EXPECT_EQ(log.Messages("CRITICAL"), (std::vector<std::string>{prefix + cause, prefix + prefix + cause}));
  EXPECT_EQ(batch, (FieldSummaryBatch{{"o", {Summary(1, kHigh, kLow)}}, {"o.a", {}}}));
}

// ---- the stored buffer --------------------------------------------------------

struct BufferCase {
  std::string label;
  FieldSummaryMap map;
  const Bytes* golden;
};

class SummaryBuffer : public ::testing::TestWithParam<BufferCase> {};

// Writing must reproduce the golden bytes exactly, and reading the golden bytes must give the map
// back, so writer and reader are checked against the same independent layout.
TEST_P(SummaryBuffer, IsWrittenByteForByteAndReadBack) {
  EXPECT_EQ(WriteFieldSummaryBuffer(GetParam().map), *GetParam().golden);
  EXPECT_EQ(ReadFieldSummaryMap(*GetParam().golden), GetParam().map);
}

// "no_entries" checks that an empty map still makes a buffer of its own, and "three_lists" that a
// list with only a custom hash vector ({5, 9}) keeps it.
INSTANTIATE_TEST_SUITE_P(
    FieldSummary, SummaryBuffer,
    ::testing::Values(
        // List 0 carries no list_id field but both range fields; list 3 all four.
        BufferCase{"list_zero_and_three",
                   {{3, Summary(3, 1.0, 2.0, {Crc("red")})}, {0, Summary(0, kHigh, kLow)}},
                   &testing::golden::kListZeroAndThree},
        // The non-numeric pair equals both defaults: neither min nor max is written.
        BufferCase{"non_numeric_pair", {{5, Summary(5, kLow, kHigh, {Crc("true")})}}, &testing::golden::kNonNumericPair},
        BufferCase{"no_entries", {}, &testing::golden::kNoEntries},
        BufferCase{"three_lists",
                   {{1, Summary(1, 3.0, 7.0, {5, 9})},
                    {2, Summary(2, 4.0, 4.0)},
                    {7, Summary(7, kLow, 12.5, {Crc("red"), Crc("true")})}},
                   &testing::golden::kThreeLists}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return info.param.label; });

// The golden buffer holds list 4 twice; the reader keeps the later entry rather than merging the
// two or refusing the buffer.
TEST(FieldSummaryTest, RepeatedListIdKeepsTheLaterEntry) {
  EXPECT_EQ(ReadFieldSummaryMap(testing::golden::kRepeatedListFour),
            (FieldSummaryMap{{4, Summary(4, 2.0, 3.0, {2, 3})}}));
}

TEST(FieldSummaryTest, DamagedBuffersAreRefusedOrReadWithinBounds) {
  const Bytes& good = testing::golden::kThreeLists;
  const std::string malformed = "The field summary buffer is malformed.";
  // An empty buffer fails verification with the same message as any other damage.
  ExpectThrowWithMessage<std::runtime_error>([] { ReadFieldSummaryMap(Bytes{}); }, malformed);
  // Every strict prefix of a valid buffer, including the empty one, is refused.
  for (size_t size = 0; size < good.size(); ++size) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(ReadFieldSummaryMap(cut), std::runtime_error) << size;
  }
  // Each byte changed in turn: either the buffer still verifies (a value
  // changed) or it is refused; nothing is read outside it (the sanitizer run
  // checks that).
  size_t refused = 0;
  // Each byte is XORed with three masks (low bit, high bit, all bits); the only thrown type
  // allowed is runtime_error with the malformed message.
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[at] ^= flip;
      try {
        ReadFieldSummaryMap(bad);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), malformed);
        ++refused;
      }
    }
  }
  // At least one change must be refused, so a reader that never verifies cannot pass.
  EXPECT_GT(refused, 0u);
  // A stored summary reports its failure with the query path's prefix.
  LogCapture log;
  // DecodeStoredSummary wraps the reader's message with its own prefix and logs the wrapped text
  // once at CRITICAL.
  const std::string message = "Error while converting buffer to map of centroid map: " + malformed;
  ExpectThrowWithMessage<std::runtime_error>([] { DecodeStoredSummary(Bytes{1, 2, 3}); }, message);
  EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{message});
}

// ---- merging ----------------------------------------------------------------------

TEST(FieldSummaryTest, MergeWidensRangesSkipsTheNonNumericPairAndUnitesHashes) {
  // List 2 is widened by 9 and -1 to -1..9, and the non-numeric pair still adds hashes 4 and 1,
  // giving {1, 4, 9} sorted without the repeated 4. New list 3 keeps the empty range because the
  // pair is skipped, and {6, 6} becomes {6}.
  FieldSummaryMap map{{2, Summary(2, 3.0, 7.0, {9, 4})}, {5, Summary(5, 1.0, 1.0, {8, 3})}};
  MergeFieldSummaries(map, {Summary(2, 9.0, 9.0), Summary(2, kLow, kHigh, {4, 1}), Summary(2, -1.0, -1.0),
                            Summary(3, kHigh, kLow), Summary(3, kLow, kHigh, {6, 6})});
  EXPECT_EQ(map, (FieldSummaryMap{{2, Summary(2, -1.0, 9.0, {1, 4, 9})},
                                  {3, Summary(3, kHigh, kLow, {6})},
                                  {5, Summary(5, 1.0, 1.0, {8, 3})}}));  // untouched list keeps its order
}

// ---- upkeep at upsert ---------------------------------------------------------------

// One upsert: (list, metadata text) per item.
using Upsert = std::vector<std::pair<uint32_t, std::string>>;

// Runs the upserts against a store of one buffer per path, as the index
// does; returns the decoded maps and whether the last upsert pushed some
// path's bytes unchanged.
struct UpkeepRun {
  // One buffer per path; operator[] in Apply makes an empty buffer for a path seen for the first
  // time.
  std::map<std::string, Bytes> stored;
  // Paths whose existing, non-empty buffer came back byte for byte from the last Apply.
  std::set<std::string> unchanged_in_last;

  // Splits the upsert into the parallel texts and list ids that SummaryUpdate takes.
  void Apply(const Upsert& items) {
    std::vector<std::string> texts;
    std::vector<uint32_t> lists;
    for (const auto& [list, text] : items) {
      lists.push_back(list);
      texts.push_back(text);
    }
    // Parses and summarises all texts at construction; Paths() then lists every path found, and
    // Apply(path, bytes) gives the new buffer for one path from its stored one.
    const SummaryUpdate update(texts, lists);
    // Cleared per upsert, so the expectation refers only to the final upsert.
    unchanged_in_last.clear();
    for (const std::string& path : update.Paths()) {
      const Bytes before = stored[path];
      stored[path] = update.Apply(path, before);
      // A path with no earlier buffer never counts as unchanged, even if Apply returned nothing.
      if (!before.empty() && stored[path] == before) unchanged_in_last.insert(path);
    }
  }
  // Decodes every stored buffer, so cases are compared as maps rather than as bytes.
  MetadataSummaryMap Maps() const {
    MetadataSummaryMap maps;
    for (const auto& [path, bytes] : stored) maps[path] = ReadFieldSummaryMap(bytes);
    return maps;
  }
};

struct UpkeepCase {
  std::string label;
  std::vector<Upsert> upserts;
  MetadataSummaryMap expected;
  std::set<std::string> unchanged_in_last;
};

class SummaryUpkeep : public ::testing::TestWithParam<UpkeepCase> {};

// Runs the upserts in order against one store, then checks the decoded maps and which paths were
// pushed unchanged by the last upsert.
TEST_P(SummaryUpkeep, WidensStoredSummaries) {
  UpkeepRun run;
  for (const Upsert& items : GetParam().upserts) run.Apply(items);
  EXPECT_EQ(run.Maps(), GetParam().expected);
  EXPECT_EQ(run.unchanged_in_last, GetParam().unchanged_in_last);
}

// Items of one list in one upsert fold into a single entry (3 and 7 give 3..7). A value already
// inside the stored range, or a string whose hash is stored, re-pushes identical bytes. A number
// after a string keeps the string's hash and sets the range to 4..4. Empty texts are skipped, and
// the scalar 5 inside a top-level array adds nothing.
INSTANTIATE_TEST_SUITE_P(
    FieldSummary, SummaryUpkeep,
    ::testing::Values(
        UpkeepCase{"first_upsert_one_entry_per_list",
                   {{{2, R"({"price": 3})"}, {2, R"({"price": 7})"}, {0, R"({"price": 1, "tag": "a"})"}}},
                   {{"price", {{0, Summary(0, 1.0, 1.0)}, {2, Summary(2, 3.0, 7.0)}}},
                    {"tag", {{0, Summary(0, kHigh, kLow, {Crc("a")})}}}},
                   {}},
        UpkeepCase{"value_inside_range_repushes_the_same_bytes",
                   {{{2, R"({"price": 3})"}, {2, R"({"price": 7})"}}, {{2, R"({"price": 5})"}}},
                   {{"price", {{2, Summary(2, 3.0, 7.0)}}}},
                   {"price"}},
        UpkeepCase{"larger_value_widens_up",
                   {{{2, R"({"price": 3})"}, {2, R"({"price": 7})"}}, {{2, R"({"price": 9})"}}},
                   {{"price", {{2, Summary(2, 3.0, 9.0)}}}},
                   {}},
        UpkeepCase{"smaller_value_widens_down",
                   {{{2, R"({"price": 3})"}, {2, R"({"price": 7})"}}, {{2, R"({"price": -1})"}}},
                   {{"price", {{2, Summary(2, -1.0, 7.0)}}}},
                   {}},
        UpkeepCase{"string_then_number",
                   {{{1, R"({"color": "red"})"}}, {{1, R"({"color": 4})"}}},
                   {{"color", {{1, Summary(1, 4.0, 4.0, {Crc("red")})}}}},
                   {}},
        UpkeepCase{"null_or_object_gives_an_empty_entry",
                   {{{3, R"({"n": null, "o": {}})"}}},
                   {{"n", {{3, Summary(3, kHigh, kLow)}}}, {"o", {{3, Summary(3, kHigh, kLow)}}}},
                   {}},
        UpkeepCase{"changed_string_keeps_the_old_hash",
                   {{{1, R"({"color": "red"})"}}, {{1, R"({"color": "blue"})"}}},
                   {{"color", {{1, Summary(1, kHigh, kLow, {Crc("blue"), Crc("red")})}}}},
                   {}},
        UpkeepCase{"known_string_repushes_the_same_bytes",
                   {{{1, R"({"color": "red"})"}}, {{1, R"({"color": "red"})"}}},
                   {{"color", {{1, Summary(1, kHigh, kLow, {Crc("red")})}}}},
                   {"color"}},
        UpkeepCase{"empty_texts_add_nothing",
                   {{{4, ""}, {5, R"({"k": true})"}, {6, ""}}},
                   {{"k", {{5, Summary(5, kHigh, kLow, {Crc("true")})}}}},
                   {}},
        UpkeepCase{"top_level_array_of_objects",
                   {{{0, R"([{"x": 1}, {"x": [2, "s"]}, 5])"}}},
                   {{"x", {{0, testing::SummaryOf(0, 1.0, 2.0, {R"([2,"s"])", "s"})}}}},
                   {}},
        UpkeepCase{"arrays_nested_in_objects_in_arrays",
                   {{{1, R"({"a": [{"b": [true, [3]]}, {"b": {"c": -2}}]})"}}},
                   {{"a", {{1, testing::SummaryOf(1, kHigh, kLow, {R"([{"b":[true,[3]]},{"b":{"c":-2}}])"})}}},
                    {"a.b", {{1, testing::SummaryOf(1, kHigh, kLow, {R"([true,[3]])", "true"})}}},
                    {"a.b.c", {{1, testing::SummaryOf(1, -2.0, -2.0)}}}},
                   {}},
        UpkeepCase{"other_lists_are_copied_unchanged",
                   {{{1, R"({"k": 1})"}, {2, R"({"k": 2})"}}, {{2, R"({"k": 5})"}}},
                   {{"k", {{1, Summary(1, 1.0, 1.0)}, {2, Summary(2, 2.0, 5.0)}}}},
                   {}}),
    [](const ::testing::TestParamInfo<UpkeepCase>& info) { return info.param.label; });

// The empty text, a scalar, a top-level array of scalars and null yield no object member, so no
// path is reported.
TEST(FieldSummaryTest, UpkeepFindsNoPathInDocumentsWithoutMembers) {
  const SummaryUpdate update({"{}", "5", "[1, \"a\"]", "", "null"}, {0, 1, 2, 3, 4});
  EXPECT_TRUE(update.Paths().empty());
}

// Text that is not JSON escapes as nlohmann's parse_error unwrapped; unequal sizes are refused
// before any parsing.
TEST(FieldSummaryTest, UpkeepRefusesTextsThatAreNotJsonAndMismatchedSizes) {
  EXPECT_THROW(SummaryUpdate({"{\"a\": 1}", "{oops"}, {0, 1}), nlohmann::json::parse_error);
  ExpectThrowWithMessage<std::invalid_argument>([] { SummaryUpdate({"{}"}, {0, 1}); },
                                                "Mismatch between the number of metadata texts and list ids.");
}

// The upkeep folds facts per list as it reads them; the result must be the
// one of summarising every occurrence, testing each against the stored map
// and merging them one by one. Checked on random documents and stored maps.
Bytes ReferenceApply(const std::vector<FieldSummary>& news, const Bytes& stored) {
  // An empty stored buffer stands for no entries, so every new occurrence counts as a change.
  FieldSummaryMap old;
  if (!stored.empty()) old = ReadFieldSummaryMap(stored);
  // Set by the first occurrence that would alter the stored map: a list it lacks, a non-empty
  // range reaching past the stored one, or a hash it lacks.
  bool changed = false;
  for (const FieldSummary& s : news) {
    const auto it = old.find(s.list_id);
    if (it == old.end()) changed = true;
    else if (!s.HasEmptyRange() && (it->second.min > s.min || s.max > it->second.max)) changed = true;
    else {
      for (uint32_t h : s.value_hashes) {
        const auto& have = it->second.value_hashes;
        if (std::find(have.begin(), have.end(), h) == have.end()) changed = true;
      }
    }
    if (changed) break;
  }
  // When nothing would change, the stored bytes are returned as they are, whatever their layout;
  // this is what makes an unchanged upsert re-push identical bytes.
  if (!changed) return stored;
  // Otherwise every occurrence is merged and the map is written in the writer's layout, even one
  // that would not have changed it alone.
  MergeFieldSummaries(old, news);
  return WriteFieldSummaryBuffer(old);
}

// Builds a random JSON value. Once depth exceeds 1 only scalars are drawn (cases 0 to 4), so
// nesting stays shallow.
nlohmann::json RandomValue(std::mt19937& rng, int depth) {
  // Includes the two sentinels, so a value equal to a range default is exercised.
  const std::vector<double> numbers = {-2.0, 0.0, 1.5, 3.0, 1e12, -1e12, kHigh, kLow};
  const std::vector<std::string> words = {"a", "b", "red", ""};
  switch (std::uniform_int_distribution<int>(0, depth > 1 ? 4 : 6)(rng)) {
    case 0: return numbers[rng() % numbers.size()];
    // Integers -3..3, stored as JSON integers rather than doubles.
    case 1: return static_cast<int64_t>(rng() % 7) - 3;
    // Includes the empty string, whose hash differs from any non-empty word.
    case 2: return words[rng() % words.size()];
    case 3: return rng() % 2 == 0;
    case 4: return nullptr;
    case 5: {
      nlohmann::json array = nlohmann::json::array();
      // Arrays of 0 to 3 elements; an empty one adds its text "[]" as a hash.
      for (uint32_t i = rng() % 4; i > 0; --i) array.push_back(RandomValue(rng, depth + 1));
      return array;
    }
    default: {
      nlohmann::json object = nlohmann::json::object();
      // Objects of 0 to 2 members with keys drawn from p, q and r, so repeated keys collapse and
      // paths recur across documents.
      for (uint32_t i = rng() % 3; i > 0; --i) object[std::string(1, static_cast<char>('p' + rng() % 3))] = RandomValue(rng, depth + 1);
      return object;
    }
  }
}

// The seed is fixed, so any failure names a reproducible round and path.
TEST(FieldSummaryTest, FoldedUpkeepEqualsTheOccurrenceByOccurrenceUpkeep) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> texts;
    std::vector<uint32_t> lists;
    FieldSummaryBatch batch;
    // One to six documents per round, each a top-level object of one to three members, with lists
    // 0..3, so several items often share a list.
    for (uint32_t i = rng() % 6 + 1; i > 0; --i) {
      nlohmann::json document = nlohmann::json::object();
      for (uint32_t m = rng() % 3 + 1; m > 0; --m) document[std::string(1, static_cast<char>('p' + rng() % 3))] = RandomValue(rng, 0);
      lists.push_back(rng() % 4);
      texts.push_back(document.dump());
      // Builds the reference occurrences one document at a time into the same batch the update
      // folds.
      SummarizeItemMetadata(document, lists.back(), batch);
    }
    const SummaryUpdate update(texts, lists);
    std::vector<std::string> reference_paths;
    for (const auto& entry : batch) reference_paths.push_back(entry.first);
    // The update must report exactly the batch's paths in the same order.
    ASSERT_EQ(update.Paths(), reference_paths);
    for (const auto& [path, news] : batch) {
      // Stored: nothing, or an earlier upkeep's buffer of another random round.
      Bytes stored;
      // About a third of the paths start with no stored buffer.
      if (rng() % 3 != 0) {
        FieldSummaryMap old;
        for (uint32_t list = 0; list < 4; ++list) {
          if (rng() % 2 == 0) continue;
          FieldSummary s = Summary(list, kHigh, kLow);
          // Each present list gets a range min of -3, -2 or -1 and a max of 1, 2 or 3, with hashes
          // for "a" and "red", so drawn values sometimes fall inside and sometimes widen.
          MergeFieldSummaries(old, {Summary(list, -3.0 + rng() % 3, 1.0 + rng() % 3, {Crc("a"), Crc("red")})});
          // Merging an empty-range summary with no hashes into the entry leaves its range and
          // hashes as they were.
          if (rng() % 2 == 0) MergeFieldSummaries(old, {s});
        }
        stored = WriteFieldSummaryBuffer(old);
      }
      EXPECT_EQ(update.Apply(path, stored), ReferenceApply(news, stored)) << "round " << round << " path " << path;
    }
  }
}

// Large upserts are summarised on the team: the same buffers as on one
// thread, and the failure of the first failing item.
TEST(FieldSummaryTest, UpkeepOnATeamEqualsUpkeepOnOneThread) {
  // 3000 items are enough to take the team path; every eleventh text is empty, and lists range
  // over 0..8.
  std::mt19937 rng(77);
  std::vector<std::string> texts;
  std::vector<uint32_t> lists;
  for (int i = 0; i < 3000; ++i) {
    nlohmann::json document = nlohmann::json::object();
    for (uint32_t m = rng() % 3 + 1; m > 0; --m) document[std::string(1, static_cast<char>('p' + rng() % 3))] = RandomValue(rng, 0);
    texts.push_back(i % 11 == 0 ? "" : document.dump());
    lists.push_back(rng() % 9);
  }
  // Restores the OpenMP team size when the test ends, so later tests are unaffected by the
  // omp_set_num_threads calls below.
  testing::TeamSizeGuard team;
  omp_set_num_threads(1);
  // Built on a team of one and then of four, the two updates must agree on paths and on every
  // buffer, from nothing and from a stored list 3.
  const SummaryUpdate alone(texts, lists);
  omp_set_num_threads(4);
  const SummaryUpdate shared(texts, lists);
  ASSERT_EQ(shared.Paths(), alone.Paths());
  const Bytes stored = WriteFieldSummaryBuffer({{3, Summary(3, 0.0, 1.0, {Crc("a")})}});
  for (const std::string& path : alone.Paths()) {
    EXPECT_EQ(shared.Apply(path, {}), alone.Apply(path, {})) << path;
    EXPECT_EQ(shared.Apply(path, stored), alone.Apply(path, stored)) << path;
  }

  // Two unparsable texts; the later one is set first, so the test does not depend on which one is
  // written first.
  texts[2900] = "{\"x\"";
  texts[700] = "[1,";
  // The expected error is the one text 700 raises when parsed alone: the first failing item in
  // item order wins, whichever thread reaches a failure first.
  std::string first_error;
  try {
    nlohmann::json::parse(texts[700]).type();
  } catch (const nlohmann::json::parse_error& e) {
    first_error = e.what();
  }
  ExpectThrowWithMessage<nlohmann::json::parse_error>([&] { SummaryUpdate(texts, lists); }, first_error);
}


// Stored buffers the writer does not make, built entry by entry in the
// given order: an entry without a hash vector (`hashes` null), hashes out of
// order or repeated, lists out of order or repeated, or no entries vector.
struct RawEntry {
  // List id written as is; values and order need not match the writer's sorted, one-entry-per-list
  // layout.
  uint32_t list;
  double min;
  double max;
  // A null pointer leaves the hash vector field unset; a pointer to an empty vector writes an
  // empty vector.
  const std::vector<uint32_t>* hashes;
};

// Builds a FieldSummaryBuffer directly with the flatbuffers builder, so layouts the writer never
// produces can be stored.
Bytes RawBuffer(const std::vector<RawEntry>& entries, bool with_entries = true) {
  namespace sc = ::tavrel::schema;
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<sc::FieldSummaryEntry>> written;
  for (const RawEntry& e : entries) {
    flatbuffers::Offset<flatbuffers::Vector<uint32_t>> hashes;
    // A default Offset is zero, which the generated Create functions treat as an absent field.
    if (e.hashes != nullptr) hashes = builder.CreateVector(*e.hashes);
    written.push_back(sc::CreateFieldSummaryEntry(builder, e.list, e.min, e.max, hashes));
  }
  // Without entries the offset stays zero, so the buffer has no entries vector at all rather than
  // an empty one.
  const auto vector = with_entries ? builder.CreateVector(written) : 0;
  builder.Finish(sc::CreateFieldSummaryBuffer(builder, vector));
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

struct StoredLayout {
  const char* label;
  Bytes stored;
};

// Prints only the label, so gtest does not dump the stored bytes when a case fails.
void PrintTo(const StoredLayout& layout, std::ostream* os) { *os << layout.label; }

class UpkeepOverStoredLayouts : public ::testing::TestWithParam<StoredLayout> {};

// Whatever the stored layout, an upsert gives the bytes of the reference
// upkeep (decode every list, test, merge, write): the same bytes when
// nothing widens, the writer's layout of the merged map otherwise.
TEST_P(UpkeepOverStoredLayouts, GivesTheReferenceBytes) {
  // Seeded by the buffer's size, so each layout draws its own reproducible documents.
  const Bytes& stored = GetParam().stored;
  std::mt19937 rng(static_cast<uint32_t>(stored.size()));
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts;
    std::vector<uint32_t> lists;
    FieldSummaryBatch batch;
    for (uint32_t i = rng() % 4 + 1; i > 0; --i) {
      // Values the stored entries mostly hold already, and some they lack.
      nlohmann::json document = nlohmann::json::object();
      // Picks 0 and 1 give "red" and "a", whose hashes most layouts hold, and pick 2 gives an
      // integer from -1 to 3, near the stored ranges; the rest are random values that usually
      // widen.
      const uint32_t pick = rng() % 6;
      if (pick < 2) document["p"] = pick == 0 ? "red" : "a";
      if (pick == 2) document["p"] = static_cast<int64_t>(rng() % 5) - 1;
      if (pick >= 3) document["p"] = RandomValue(rng, 0);
      // Half the lists are even ids 0..10, the ones the layouts store, so most occurrences meet a
      // stored entry; the rest are drawn from 0..11.
      lists.push_back(rng() % 2 == 0 ? 2 * (rng() % 6) : rng() % 12);
      texts.push_back(document.dump());
      SummarizeItemMetadata(document, lists.back(), batch);
    }
    const SummaryUpdate update(texts, lists);
    for (const auto& [path, news] : batch) {
      EXPECT_EQ(update.Apply(path, stored), ReferenceApply(news, stored)) << "round " << round;
    }
  }
}

// An explicit empty hash vector, unlike the null pointer that leaves the field out.
const std::vector<uint32_t> kNoHashes;
const std::vector<uint32_t> kRedAndA = {Crc32OfString("a"), Crc32OfString("red")};
// Unsorted and holding 7 twice, unlike the sorted, duplicate-free vectors the writer makes.
const std::vector<uint32_t> kOutOfOrder = {Crc32OfString("red"), 7, Crc32OfString("a"), 7};

// "a_list_repeated" stores list 2 twice with different ranges, and "no_entries_vector" differs
// from "no_entries" by an absent rather than an empty vector.
INSTANTIATE_TEST_SUITE_P(
    FieldSummary, UpkeepOverStoredLayouts,
    ::testing::Values(
        StoredLayout{"as_written", RawBuffer({{0, -1.0, 3.0, &kRedAndA}, {4, kLow, kHigh, &kRedAndA},
                                              {8, 0.0, 0.0, &kNoHashes}})},
        StoredLayout{"an_entry_without_hashes", RawBuffer({{2, -1.0, 2.0, nullptr}, {6, kHigh, kLow, nullptr}})},
        StoredLayout{"hashes_out_of_order", RawBuffer({{2, -1.0, 3.0, &kOutOfOrder}, {10, kLow, kHigh, &kOutOfOrder}})},
        StoredLayout{"lists_out_of_order", RawBuffer({{6, -1.0, 3.0, &kRedAndA}, {2, kLow, kHigh, &kRedAndA}})},
        StoredLayout{"a_list_repeated", RawBuffer({{2, -1.0, 3.0, &kRedAndA}, {2, 0.0, 1.0, &kNoHashes}})},
        StoredLayout{"no_entries_vector", RawBuffer({}, /*with_entries=*/false)},
        StoredLayout{"no_entries", RawBuffer({})}),
    [](const ::testing::TestParamInfo<StoredLayout>& info) { return std::string(info.param.label); });

}  // namespace field_summary_test
}  // namespace tavrel
