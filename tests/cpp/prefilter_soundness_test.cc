// Pre-filtering never loses a match. Random metadata documents (among them
// numbers at the edges of integer and double precision and at the range
// sentinels) spread over the lists of a trained index, random filters from
// the whole language:
// every list holding an item the exact evaluator accepts is kept, and a
// query probing every list answers exactly as the untrained index does.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/encrypted_index.h"
#include "engine/index_engine.h"
#include "filter/filter.h"
#include "testing/index_fixture.h"
#include "testing/index_inspector.h"
#include "testing/team_size.h"

namespace tavrel {
namespace prefilter_soundness_test {

using testing::ClusteredVectors;
using testing::HitsOf;
using testing::IdsOf;
using testing::MemoryClient;
using testing::NewIndex;
using testing::NumberedIds;
using testing::Params;
using testing::RowsOf;
using testing::Training;

constexpr uint64_t kDim = 4;
constexpr uint32_t kLists = 6;
constexpr uint64_t kPerCluster = 30;

// One mt19937 drives every draw, so a seed fixes the documents, deletions and filters alike;
// changing the order or number of calls anywhere changes every later draw for that seed.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  // Reduces a 32-bit draw modulo n, so n must be above zero; every Pick here is given a non-empty
  // vector.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // A fresh uniform draw in [0, 1) compared with p, so Chance(0.65) is true about 65% of the time.
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <typename T>
  const T& Pick(const std::vector<T>& values) { return values[Below(static_cast<uint32_t>(values.size()))]; }

  // Integers beyond a double's precision, of both kinds and at their ends,
  // the range sentinels and their neighbours, -0.0 and the largest doubles.
  Json Edge() {
    // Below(14) yields 0 to 13; cases 0 to 12 are explicit, and 13 falls to the default.
    switch (Below(14)) {
      case 0: return static_cast<uint64_t>(9007199254740993ull);
      case 1: return static_cast<int64_t>(-9007199254740993ll);
      case 2: return static_cast<uint64_t>(9223372036854775808ull);
      case 3: return static_cast<int64_t>(9223372036854775807ll);
      case 4: return std::numeric_limits<uint64_t>::max();
      case 5: return std::numeric_limits<int64_t>::min();
      case 6: return static_cast<int64_t>(-1);
      case 7: return static_cast<int64_t>(-9876543211ll);
      case 8: return static_cast<uint64_t>(9876543211ull);
      case 9: return Pick(std::vector<double>{-9876543211.0, 9876543211.0, -9876543210.0, 9876543212.0});
      case 10: return static_cast<int64_t>(-9876543212ll);
      case 11: return -0.0;
      case 12: return Pick(std::vector<double>{1e308, -1e308});
      default: return static_cast<uint64_t>(9007199254740992ull);
    }
  }

  Json Scalar() {
    // About 12% of scalars are edge numbers; the rest split evenly over six kinds, case 0 giving
    // integers from -4 to 4.
    if (Chance(0.12)) return Edge();
    switch (Below(6)) {
      case 0: return static_cast<int64_t>(Below(9)) - 4;
      case 1: return Pick(std::vector<double>{-2.5, 0.5, 1.0, 3.25, 7.0, 1e10});
      case 2: return Pick(std::vector<std::string>{"red", "blue", "green", "", "re", "x y"});
      case 3: return Chance(0.5);
      case 4: return nullptr;
      default: return static_cast<uint64_t>(Below(5));
    }
  }

  Json Value(int depth) {
    // From depth 2 on, kind 0 forces a scalar, which caps nesting; above it, 2 kinds in 8 give an
    // array or object and the other 6 a scalar.
    const uint32_t kind = depth >= 2 ? 0 : Below(8);
    if (kind == 6) {
      Json array = Json::array();
      // Below(4) gives 0 to 3 elements, so empty arrays occur.
      for (uint32_t i = Below(4); i > 0; --i) array.push_back(Value(depth + 1));
      return array;
    }
    if (kind == 7) {
      Json object = Json::object();
      for (const char* key : {"x", "y", "z"}) {
        // Each of x, y and z appears with chance 0.6, so empty objects occur too.
        if (Chance(0.6)) object[key] = Value(depth + 1);
      }
      return object;
    }
    return Scalar();
  }

  Json Document() {
    Json document = Json::object();
    // Each of the eight keys is present with chance 0.65, so documents can lack any field or be
    // empty; "a.b" is a literal key containing a dot.
    for (const char* key : {"p", "s", "b", "arr", "o", "n", "a.b", "e"}) {
      if (!Chance(0.65)) continue;
      if (std::string(key) == "e") {
        document[key] = Chance(0.5) ? Edge() : Json::array({Edge(), Edge()});
      } else if (std::string(key) == "s") {
        document[key] = Pick(std::vector<std::string>{"red", "blue", "green", ""});
      } else if (std::string(key) == "p") {
        // Mostly quarter steps from 0 to 9.75 (Below(40) / 4), which overlap the range of the
        // ordering operands below.
        document[key] = Chance(0.85) ? Json(static_cast<double>(Below(40)) / 4.0) : Value(1);
      } else {
        document[key] = Value(0);
      }
    }
    return document;
  }

  std::string Path() {
    // "missing" is in no document, and "e" is listed twice, so edge numbers are filtered on twice
    // as often.
    return Pick(std::vector<std::string>{"p", "s", "b", "arr", "o", "o.x", "o.y", "o.z", "o.z.x", "n", "a.b",
                                          "missing", "arr.x", "e", "e"});
  }

  Json Condition() {
    const std::string op = Pick(std::vector<std::string>{"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists",
                                                         "$regex", "$in", "$nin", "$type"});
    Json operand;
    if (op == "$exists") {
      operand = Chance(0.5);
    } else if (op == "$regex") {
      operand = Pick(std::vector<std::string>{"^r", "e", "x|b", "^$", "[0-9]"});
    } else if (op == "$type") {
      operand = Pick(std::vector<std::string>{"string", "number", "boolean", "array", "object"});
    } else if (op == "$in" || op == "$nin") {
      operand = Json::array();
      for (uint32_t i = Below(4); i > 0; --i) operand.push_back(Value(1));
    } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
      // 20% edge numbers; of the rest, 90% are quarter steps from -0.5 (Below = 0) to 10.25 (Below
      // = 43), and 10% the string "red", testing a number range against a string.
      operand = Chance(0.2) ? Edge() : Chance(0.9) ? Json(static_cast<double>(Below(44)) / 4.0 - 0.5) : Json("red");
    } else {
      operand = Value(1);
      if (operand.is_null() || operand == Json::object()) operand = 0;  // refused at the top level
    }
    return Json{{op, operand}};
  }

  // A sub-filter: several members, conditions of one or two operators.
  Json SubFilter(int depth) {
    Json filter = Json::object();
    // One or two members; a key drawn twice overwrites its first value, so a filter can end up
    // with one member.
    for (uint32_t i = Below(2) + 1; i > 0; --i) {
      // Logical members nest only below depth 2, with chance 0.35.
      if (depth < 2 && Chance(0.35)) {
        const std::string key = Pick(std::vector<std::string>{"$and", "$or", "$nor", "$not"});
        if (key == "$not") {
          filter[key] = SubFilter(depth + 1);
        } else {
          Json elements = Json::array();
          // Below(3) gives 0 to 2 elements, so empty $and, $or and $nor arrays are generated.
          for (uint32_t e = Below(3); e > 0; --e) elements.push_back(SubFilter(depth + 1));
          filter[key] = elements;
        }
      } else {
        Json condition = Condition();
        // update merges a second operator into the condition; if it draws the same operator, the
        // first one's operand is replaced.
        if (Chance(0.25)) condition.update(Condition());
        filter[Path()] = condition;
      }
    }
    return filter;
  }

  // A filter that passes validation: one field of one operator, or one
  // logical member over sub-filters.
  Json TopFilter() {
    // 40% of top filters are a single field condition; the rest are one logical member.
    if (Chance(0.4)) return Json{{Path(), Condition()}};
    const std::string key = Pick(std::vector<std::string>{"$and", "$or", "$nor", "$not"});
    if (key == "$not") return Json{{key, SubFilter(1)}};
    Json elements = Json::array();
    // Below(3) + 1 gives 1 to 3 sub-filters, so the top-level array is never empty.
    for (uint32_t e = Below(3) + 1; e > 0; --e) elements.push_back(SubFilter(1));
    return Json{{key, elements}};
  }

 private:
  std::mt19937 rng_;
};

// The same items (documents, deletions, re-upserts) in a trained and an
// untrained index; part of them reach the trained one after training.
struct Twins {
  // The steps run in order: all documents are drawn first, then two thirds of the items go in
  // before training and the rest after, then deletions and re-upserts hit both twins, and finally
  // list_of is read from the trained index.
  explicit Twins(uint32_t seed) : random(seed) {
    Client client = MemoryClient();
    trained = NewIndex(client, kDim, kLists, DistanceMetric::Euclidean, "trained");
    untrained = NewIndex(client, kDim, kLists, DistanceMetric::Euclidean, "untrained");
    for (uint64_t i = 0; i < ids.size(); ++i) documents[ids[i]] = random.Document();
    std::vector<uint64_t> before, after;
    // Items 0, 3, 6, … reach the trained index after training; the others are present when it
    // trains.
    for (uint64_t i = 0; i < ids.size(); ++i) (i % 3 == 0 ? after : before).push_back(i);
    AddBoth(before);
    trained->TrainIndex(Training());
    AddBoth(after);
    // Deleted items keep their summaries; re-upserted ones add new values.
    std::vector<std::string> deleted, changed_ids;
    std::vector<uint64_t> changed;
    for (uint64_t i = 0; i < ids.size(); ++i) {
      // Each item is deleted with chance 0.08, and otherwise re-upserted with chance 0.1, so no
      // deleted item is also changed.
      if (random.Chance(0.08)) deleted.push_back(ids[i]);
      else if (random.Chance(0.1)) changed.push_back(i);
    }
    for (uint64_t i : changed) documents[ids[i]] = random.Document();
    AddBoth(changed);
    trained->Delete(deleted);
    untrained->Delete(deleted);
    // Deleted items leave the documents map, so the exact evaluator in the test sees only live
    // items.
    for (const std::string& id : deleted) documents.erase(id);
    for (uint32_t list = 0; list < kLists; ++list) {
      // Reads every list of the trained engine to learn where each live item sits; the test then
      // checks that this map's size equals the number of live documents.
      for (const std::string& id : testing::EngineOf(*trained)->RetrieveItems({list}).item_ids) list_of[id] = list;
    }
  }

  void AddBoth(const std::vector<uint64_t>& rows) {
    std::vector<std::string> some_ids, metadata;
    for (uint64_t i : rows) {
      some_ids.push_back(ids[i]);
      // An empty document is sent as "" half the time and as its dump otherwise, so both empty
      // forms are exercised.
      metadata.push_back(documents[ids[i]].empty() && random.Chance(0.5) ? "" : documents[ids[i]].dump());
    }
    const Matrix<float> some = RowsOf(vectors, rows);
    trained->Upsert(some, some_ids, {}, metadata);
    untrained->Upsert(some, some_ids, {}, metadata);
  }

  std::vector<std::vector<std::string>> Answers(EncryptedIndex& index, const std::string& filter) {
    // Query rows 0 and 91 (kPerCluster * 3 + 1) of the same vectors the items were built from.
    const Matrix<float> queries = RowsOf(vectors, {0, kPerCluster * 3 + 1});
    // top_k covers every item and n_probes covers every list, so the trained index's answer can be
    // compared with the untrained one's.
    const QueryResults results = index.Query(queries, Params(ids.size(), kLists, false, filter));
    return {IdsOf(HitsOf(results, 0)), IdsOf(HitsOf(results, 1))};
  }

  RandomJson random;
  Matrix<float> vectors = ClusteredVectors(kLists, kPerCluster, kDim, 29);
  std::vector<std::string> ids = NumberedIds(kLists * kPerCluster);
  std::map<std::string, Json> documents;  // live items only
  std::map<std::string, uint32_t> list_of;
  std::unique_ptr<EncryptedIndex> trained;
  std::unique_ptr<EncryptedIndex> untrained;
};

TEST(PrefilterSoundnessTest, EveryListHoldingAMatchIsKeptAndAllProbesAnswerAsAnExhaustiveScan) {
  // Hundreds of small queries: a small team keeps them quick on a busy machine.
  testing::TeamSizeGuard team;
  // Two threads per team; TeamSizeGuard is created before this call.
  omp_set_num_threads(2);
  // Each seed builds new twins, and its 150 filters continue from the same random stream.
  for (uint32_t seed : {1u, 2u}) {
    Twins twins(seed);
    ASSERT_TRUE(twins.trained->IsTrained());
    ASSERT_EQ(twins.list_of.size(), twins.documents.size());
    uint64_t with_matches = 0, lists_dropped = 0;
    for (int round = 0; round < 150; ++round) {
      const Json filter = twins.random.TopFilter();
      const std::string text = filter.dump();
      SCOPED_TRACE("seed " + std::to_string(seed) + " filter " + text);
      // The text is parsed once more, so the exact evaluator judges the filter in the same form
      // the index receives.
      const Json parsed = ParseFilter(text);
      std::set<uint32_t> needed;
      for (const auto& [id, document] : twins.documents) {
        // needed holds each list containing at least one live item that the exact evaluator
        // accepts; every one of them must survive pre-filtering.
        if (MatchesFilter(parsed, document)) needed.insert(twins.list_of.at(id));
      }
      const std::vector<uint32_t> kept = twins.trained->PreFiltering(text).lists();
      for (uint32_t list : needed) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), list), kept.end()) << "list " << list << " dropped";
      }
      with_matches += needed.empty() ? 0 : 1;
      // Counts the lists pre-filtering removed in this round; with 6 lists and 4 kept, this adds
      // 2.
      lists_dropped += kLists - kept.size();
      // Once every list is probed, any list dropped wrongly would change the trained index's hits
      // compared with the untrained index.
      EXPECT_EQ(twins.Answers(*twins.trained, text), twins.Answers(*twins.untrained, text));
    }
    // The random filters exercise both sides: lists with matches, and lists dropped.
    EXPECT_GT(with_matches, 30u);
    // Both totals must exceed 30 over 150 rounds, so neither the keep check nor the drop side goes
    // untested.
    EXPECT_GT(lists_dropped, 30u);
  }
}

}  // namespace prefilter_soundness_test
}  // namespace tavrel
