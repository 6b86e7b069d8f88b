// Reading only the members a filter tests: every text gives the document,
// the refusal and the filter outcomes a full parse gives, for odd and
// broken texts written out and for random mutations of valid ones; and the
// one pass, not the parser it falls back on, is what takes the odd valid
// texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "filter/member_reader.h"
#include "filter/pruned_document.h"

namespace tavrel {
namespace member_reader_test {

// Filters over the members the texts below hold; their root fields are
// what the reader reads.
const char* const kFilters[] = {
    R"({"a": {"$exists": true}})",
    R"({"a": 1})",
    R"({"a": "1"})",
    R"({"a": {"$gt": 0}})",
    R"({"a": {"$lte": -9223372036854775808}})",
    R"({"a": {"$eq": 18446744073709551615}})",
    R"({"a": {"$type": "string"}})",
    R"({"a": {"$type": "array"}})",
    R"({"a": {"$type": "object"}})",
    R"({"a.b": {"$exists": true}})",
    R"({"a.b": {"$in": [1, 2, [2]]}})",
    R"({"b": {"$regex": "^q\"\\\\/"}})",
    R"({"b": {"$regex": "é😀$"}})",
    R"({"é": 1})",
    R"({"": {"$exists": true}})",
    R"({"$or": [{"a": {"$in": [1, "x", null]}}, {"b": {"$nin": [0]}}]})",
    R"({"$not": {"a": {"$type": "number"}}})",
};

// Strict sameness: the same kinds (signed or unsigned integer, double) and
// values, members and elements in order.
bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !Same(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  return a.dump() == b.dump();  // -0.0 is not 0.0
}

// Member `field` of a document as a filter reads it: null when missing.
Json MemberOf(const Json& document, const std::string& field) {
  if (!document.is_object()) return Json();
  const auto found = document.find(field);
  return found == document.end() ? Json() : *found;
}

// "true", "false" or the evaluator's error.
std::string Outcome(const FilterMatcher& matcher, const Json& document) {
  RegexScratch scratch;
  try {
    return matcher.Matches(document, scratch) ? "true" : "false";
  } catch (const std::exception& e) {
    return e.what();
  }
}

class MemberReaderAgainstParse : public ::testing::Test {
 protected:
  MemberReaderAgainstParse() {
    for (const char* text : kFilters) matchers_.push_back(std::make_unique<FilterMatcher>(ParseFilter(text)));
    Json all = Json::object();
    for (size_t i = 0; i < std::size(kFilters); ++i) all["$or"].push_back(ParseFilter(kFilters[i]));
    fields_ = RootFieldsOf(all);
  }

  // Checks `text` against a full parse; returns whether the parse took it.
  // A reader of no field (which only tells whether a text can be read) must
  // take and refuse the same texts with the same refusal.
  bool Compare(const std::string& text) {
    MemberReader reader(fields_);
    std::string error;
    const Json* read = reader.Read(text, error);
    const std::vector<std::string> no_fields;
    MemberReader checker(no_fields);
    std::string check_error;
    const Json* checked = checker.Read(text, check_error);
    Json full;
    try {
      full = Json::parse(text);
    } catch (const Json::exception&) {
      EXPECT_EQ(read, nullptr) << Shown(text);
      EXPECT_EQ(checked, nullptr) << Shown(text);
      Json pruned;
      std::string refusal;
      EXPECT_FALSE(ParsePrunedDocument(text, fields_, pruned, refusal));
      EXPECT_EQ(error, refusal) << Shown(text);
      EXPECT_EQ(check_error, refusal) << Shown(text);
      return false;
    }
    if (read == nullptr || checked == nullptr) {
      ADD_FAILURE() << "refused a text the parser takes: " << Shown(text) << ": " << error << check_error;
      return true;
    }
    EXPECT_TRUE(Same(*checked, Json::object())) << Shown(text);
    for (const std::string& field : fields_) {
      EXPECT_TRUE(Same(MemberOf(*read, field), MemberOf(full, field)))
          << Shown(text) << " member " << field << ": " << MemberOf(*read, field).dump() << " against "
          << MemberOf(full, field).dump();
    }
    for (size_t f = 0; f < matchers_.size(); ++f) {
      EXPECT_EQ(Outcome(*matchers_[f], *read), Outcome(*matchers_[f], full)) << Shown(text) << " " << kFilters[f];
    }
    return true;
  }

  // The text with bytes outside printable ASCII as \xNN.
  static std::string Shown(const std::string& text) {
    std::string shown;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        shown += c;
      } else {
        static const char kHex[] = "0123456789abcdef";
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 15];
      }
    }
    return shown;
  }

  std::vector<std::unique_ptr<FilterMatcher>> matchers_;
  std::vector<std::string> fields_;
};

std::string Nested(const std::string& member, size_t levels) {
  return "{\"" + member + "\": " + std::string(levels, '[') + "1" + std::string(levels, ']') + ", \"b\": 2}";
}

// Valid texts the one pass takes, each as a full parse reads it.
TEST_F(MemberReaderAgainstParse, OddValidTextsAreReadInOnePass) {
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": [1], "a": "x"})",  // the last repeat of a member wins
      R"({"a": {"b": 1, "b": [2], "c": {"b": 3}}, "b": 0, "a": {"b": 2}})",
      R"({"a": {"b": 1}, "a": 5, "a": {"c": 1}})",
      Nested("a", 127),  // 128 levels with the document's own
      Nested("z", 127),
      R"({"a": 18446744073709551615})",
      R"({"a": 18446744073709551616})",
      R"({"a": -9223372036854775808})",
      R"({"a": -9223372036854775809})",
      R"({"a": -0})",
      R"({"a": -0.0})",
      R"({"a": 0, "b": 0.0})",
      R"({"a": 1e308, "b": -1.7976931348623157E+308})",
      R"({"a": 123456789012345678901234567890})",
      R"({"a": 9007199254740993, "b": 9007199254740993.0})",
      R"({"a": 1E+2, "b": 0.1e-2})",
      R"({"a": 4.9406564584124654e-324, "b": 2.2250738585072011e-308})",
      R"({"b": "q\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00\u00E9", "a": "\u0031"})",
      R"({"\u0061": 5, "\u00e9": 1, "\u00C3\u00A9": 2})",
      "{\"b\": \"q\\\"\\\\/\xc3\xa9\xf0\x9f\x98\x80\", \"\xc3\xa9\": 1, \"a\": \"\x7f\xef\xbf\xbf\xf4\x8f\xbf\xbf\"}",
      R"({"a": "1"})",
      R"({"a": [1, "1", null, {"b": 2}, [2]]})",
      R"({"a": null, "b": null})",
      R"({"": 3, "a": {"": 1}})",
      R"({"z": {"deep": [[{"a": 1}]], "s": "\ud800\udc00"}, "a": true})",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } } \n",
      R"([1, {"a": 1}])",
      R"("a")",
      "7",
      "-7.5e3",
      "null",
      "true",
      "false",
      "[]",
      "{}",
  };
  for (const std::string& text : texts) {
    MemberReader reader(fields_);
    std::string error;
    ASSERT_NE(reader.Read(text, error), nullptr) << Shown(text) << ": " << error;
    EXPECT_TRUE(reader.scanned()) << Shown(text);
    EXPECT_TRUE(Compare(text));
  }
}

// Texts the parser takes that the one pass leaves to it, and texts both
// refuse, with the parser's own refusal.
TEST_F(MemberReaderAgainstParse, RareAndBrokenTextsGetTheParsersAnswer) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {"\xef\xbb\xbf{\"a\": 1}", true},  // a byte order mark
      {Nested("a", 128), true},          // deeper than the one pass reads
      {Nested("z", 200), true},
      {R"({"a": 1e-400, "b": -1e-400})", true},  // an underflow to zero
      {R"({"a": 1e400})", false},
      {R"({"z": 1e400})", false},  // refused even where nothing keeps it
      {R"({"z": [-1e309]})", false},
      {"{\"z\": " + std::string(400, '9') + "}", false},
      {"{\"z\": " + std::string(299, '9') + "}", true},
      {"{\"z\": 1" + std::string(310, '0') + ".5}", false},
      {"{\"z\": 0." + std::string(400, '0') + "1}", true},
      {"{\"a\": \"\xc0\x80\"}", false},  // an overlong form
      {"{\"z\": \"\xed\xa0\x80\"}", false},  // an encoded surrogate
      {"{\"z\": \"\xf4\x90\x80\x80\"}", false},  // beyond U+10FFFF
      {"{\"z\": \"\xe2\x82\"}", false},
      {"{\"z\": \"\x80\"}", false},
      {"{\"z\": \"\xff\"}", false},
      {"{\"\xc3\": 1}", false},
      {R"({"a": "\ud800"})", false},
      {R"({"z": "\udc00"})", false},
      {R"({"z": "\ud800\u0041"})", false},
      {R"({"z": "\ud800\\"})", false},
      {"{\"a\": \"x\ny\"}", false},  // a control character as it stands
      {"{\"z\": \"\x1f\"}", false},
      {R"({"z": "\x"})", false},
      {R"({"z": "\u12G4"})", false},
      {R"({"z": "\u12"})", false},
      {R"({"a": 01})", false},
      {R"({"z": -})", false},
      {R"({"z": 1.})", false},
      {R"({"z": .5})", false},
      {R"({"z": 1e})", false},
      {R"({"z": 1e+})", false},
      {R"({"z": +1})", false},
      {R"({"z": 0x1})", false},
      {R"({"a": 1} x)", false},
      {R"({"a": 1} {})", false},
      {R"({"a": 1,})", false},
      {R"({,})", false},
      {R"([1,])", false},
      {R"({"a" 1})", false},
      {R"({"a": tru})", false},
      {R"({"z": nul})", false},
      {R"({"z": True})", false},
      {R"({"z": NaN})", false},
      {R"({a: 1})", false},
      {R"({'a': 1})", false},
      {R"({"a": 1 /* c */})", false},
      {R"({"a": [1})", false},
      {R"({"a": {"b": 1]})", false},
      {R"({"a": "x)", false},
      {R"({"a": 1)", false},
      {std::string("{\"a\": 1}\0", 9), true},  // the parser stops at a NUL byte
      {std::string("{\"a\": 1}\0 x", 11), true},
      {std::string("{\"a\": \0}", 8), false},
      {std::string("{\"a\": \"\0\"}", 10), false},
      {"   ", false},
      {"\xef\xbb", false},
  };
  for (const auto& [text, valid] : texts) EXPECT_EQ(Compare(text), valid) << Shown(text);
}

// Random byte edits of valid texts: whatever the edit, the reader takes
// what the parser takes and reads it as the parser does.
TEST_F(MemberReaderAgainstParse, MutatedTextsAgreeWithTheParser) {
  const std::vector<std::string> seeds = {
      R"({"a": {"b": [1, 2.5e-3, -0]}, "b": "q\"\\\u00e9\ud83d\ude00", "z": [true, false, null], "": 18446744073709551616})",
      "{\"a\": [\"\xc3\xa9\", -9223372036854775808, 1E+2], \"\\u00e9\": {\"b\": {}}, \"b\": 0.0}",
      R"([{"a": 1}, "a", 7, {"b": [[]]}])",
      R"({"bucket": 37, "price": 61.25, "tag": "tag-3", "tags": ["a", "k", "q"], "note": "item metadata"})",
  };
  const std::string alphabet = std::string("{}[]\":,\\ \n019-+.eEuabtnrlsfdc8x") +
                               std::string("\x00\x1f\x7f\x80\xbf\xc2\xc3\xe0\xed\xef\xf0\xf4\xff", 13);
  std::mt19937 random(47);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  size_t taken = 0;
  size_t refused = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    const size_t edits = 1 + pick(3);
    for (size_t e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]); break;
        case 2: text.erase(at, 1); break;
        default: text.insert(at, text.substr(at, 1 + pick(6))); break;
      }
    }
    if (text.empty()) continue;
    (Compare(text) ? taken : refused) += 1;
    if (HasFailure()) return;
  }
  // Both kinds of text were tried.
  EXPECT_GT(taken, 0u);
  EXPECT_GT(refused, 0u);
}

// A reader reused across texts forgets the members of the texts before.
TEST_F(MemberReaderAgainstParse, ReusedReaderKeepsNothingOfEarlierTexts) {
  MemberReader reader(fields_);
  std::string error;
  const std::vector<std::string> texts = {R"({"a": "long enough to need storage of its own", "b": [1]})",
                                          R"({"b": "x"})", R"({"a": 2})", R"([1])", R"({"a": "y"})", R"({"a": {"b": 1}})",
                                          R"({"a": 1e400})", R"({"b": "z"})"};
  for (const std::string& text : texts) {
    const Json* read = reader.Read(text, error);
    Json full;
    try {
      full = Json::parse(text);
    } catch (const Json::exception&) {
      EXPECT_EQ(read, nullptr);
      continue;
    }
    ASSERT_NE(read, nullptr) << text;
    for (const std::string& field : fields_) {
      EXPECT_TRUE(Same(MemberOf(*read, field), MemberOf(full, field))) << text << " member " << field;
    }
  }
}

}  // namespace member_reader_test
}  // namespace tavrel
