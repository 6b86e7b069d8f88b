// What testing a filter on each record of a scored fetch costs per text,
// on the filter hook directly (no fetch, no decryption):
//   fetch_filter_bench [texts=5000] [rounds=200]
// Lays `texts` metadata texts like the Python benchmarks' (about 100 bytes:
// an int, a float, a string tag, a list of tags, a note) one after another
// in one buffer, as a fetch's decrypted records hold them, then prints for
// each filter the best nanoseconds a text of one thread over `rounds`
// passes:
//   check  MemberReader::Read building nothing: what an item beyond the
//          nearest costs (its text must still be readable)
//   read   MemberReader::Read alone (the members the filter reads, built)
//   keeps  FetchFilter::Keeps: reading and evaluating, as the fetch calls it
//          for an item that may be among the nearest
// and then each form of the plain check alone (what "check" takes for most
// texts).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "filter/fetch_filter.h"
#include "filter/filter.h"
#include "filter/member_reader.h"
#include "filter/plain_json.h"

using namespace tavrel;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <typename Work>
double BestOf(int rounds, Work&& work) {
  double best = 1e300;
  for (int t = 0; t < rounds; ++t) {
    const auto start = Clock::now();
    work();
    best = std::min(best, Since(start));
  }
  return best;
}

// The texts, each a view into one buffer.
struct Texts {
  std::string buffer;
  std::vector<std::string_view> views;
};

Texts MakeTexts(uint64_t n) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> bucket(0, 999), tag(0, 9), letter(0, 25);
  std::uniform_real_distribution<double> price(0, 100);
  Texts texts;
  std::vector<size_t> starts;
  for (uint64_t i = 0; i < n; ++i) {
    char text[200];
    const int size = std::snprintf(
        text, sizeof(text), R"({"bucket": %d, "price": %.2f, "tag": "tag-%d", "tags": ["%c", "%c", "%c"], "note": "item metadata"})",
        bucket(generator), price(generator), tag(generator), 'a' + letter(generator), 'a' + letter(generator),
        'a' + letter(generator));
    starts.push_back(texts.buffer.size());
    texts.buffer.append(text, static_cast<size_t>(size));
    texts.buffer.append(128 + 40, '\x01');  // the payload and id between two texts
    starts.push_back(texts.buffer.size());
  }
  for (uint64_t i = 0; i < n; ++i) {
    const size_t begin = starts[2 * i];
    const size_t end = starts[2 * i + 1] - (128 + 40);
    texts.views.emplace_back(texts.buffer.data() + begin, end - begin);
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const Texts texts = MakeTexts(n);
  std::printf("%llu texts, %d rounds, one thread; ns a text\n", static_cast<unsigned long long>(n), rounds);
  std::printf("%-32s %7s %7s %7s %6s\n", "filter", "check", "read", "keeps", "kept");
  const std::vector<std::string> no_fields;
  MemberReader checker(no_fields);
  const char* const filters[] = {R"({"price": {"$lt": 50.0}})", R"({"tag": "tag-3"})", R"({"bucket": {"$lt": 10}})",
                                 R"({"absent": {"$exists": false}})"};
  for (const char* text : filters) {
    const FilterMatcher matcher(ParseFilter(text));
    MemberReader reader(matcher.root_fields());
    std::string error;
    uint64_t read_sink = 0;
    const double check = BestOf(rounds, [&] {
      for (std::string_view view : texts.views) read_sink += checker.Read(view, error) != nullptr;
    });
    const double read = BestOf(rounds, [&] {
      for (std::string_view view : texts.views) read_sink += reader.Read(view, error) != nullptr;
    });
    FetchFilter filter(LoggedMatcher(ParseFilter(text)), 0);
    uint64_t kept = 0;
    const double keeps = BestOf(rounds, [&] {
      kept = 0;
      for (std::string_view view : texts.views) kept += filter.Keeps(view, 0.0f);
    });
    if (read_sink == 0 || filter.failed()) std::fprintf(stderr, "texts not read\n");
    std::printf("%-32s %7.0f %7.0f %7.0f %5.1f%%\n", text, check * 1e9 / n, read * 1e9 / n, keeps * 1e9 / n,
                100.0 * kept / n);
  }
  const struct {
    const char* name;
    PlainJsonCheck check;
  } forms[] = {{"portable", PortablePlainJsonCheck()}, {"avx2", Avx2PlainJsonCheck()},
                {"avx512", Avx512PlainJsonCheck()}};
  for (const auto& form : forms) {
    if (form.check == nullptr) continue;
    uint64_t plain = 0;
    PlainShapeMemo memo;
    const double seconds = BestOf(rounds, [&] {
      plain = 0;
      for (std::string_view view : texts.views) plain += form.check(view, memo);
    });
    std::printf("plain check, %-20s %7.1f ns a text (%llu of %llu plain)\n", form.name, seconds * 1e9 / n,
                static_cast<unsigned long long>(plain), static_cast<unsigned long long>(n));
  }
  return 0;
}
