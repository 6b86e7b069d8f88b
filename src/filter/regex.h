// "$regex" patterns: PCRE2 in 8-bit UTF mode with options close to the
// ECMAScript grammar (\u and \x escapes, '$' only at the very end, '.'
// matching neither CR nor LF, case-sensitive), searched anywhere in the
// subject. A match may start at every position, between a CR and an LF
// too (PCRE2 would otherwise step over the LF of a CRLF pair after a
// failed attempt at its CR, so "\sy" would miss "x\r\ny").
//
// Work is bounded per search, in proportion to the subject it reads: a
// search of n characters may take kStepsPerChar * n + kBaseSteps steps,
// counted on the metered matcher as one step per character its position
// moves across and kItemSteps per pattern item it tries, at every start
// position, backtracking included; one start position may also push no
// more backtracking frames than one per kFrameSteps of those steps. A
// search that runs in time linear in its subject therefore never reaches
// the bound, however many items a query filters, while a runaway one
// (nested or counted optional groups, a lookahead that rescans the rest of
// a long subject from every start) fails within a fraction of a second.
// Reaching the bound is an error, never a silent "no match".
//
// Speed: subjects of up to kCompiledChars characters are first searched by
// PCRE2's compiled (JIT) matcher under small per-start limits; the metered
// matcher decides only when those limits are reached, so short ordinary
// searches pay no metering. Longer subjects go to the metered matcher
// directly, since the compiled matcher's own limits leave its scans of the
// subject uncounted.
#pragma once

#include <cstdint>
#include <string>

#include "filter/filter.h"

struct pcre2_real_code_8;

namespace tavrel {

class Regex {
 public:
  // The step budget of one search of n characters: kStepsPerChar * n +
  // kBaseSteps. The constant leaves room for the quadratic backtracking of
  // patterns such as "[a-z]+ing" over values of a few hundred characters.
  // Per character the budget allows about one pattern item tried: a
  // runaway pattern whose items are slow to backtrack (a thousand nested
  // optional groups, under a microsecond each) still fails a megabyte
  // value within about a second. A pattern that tries m > 1 items per
  // character fails on values longer than kBaseSteps / (64 * (m - 1))
  // characters that reach the metered matcher.
  static constexpr uint64_t kStepsPerChar = 64;
  static constexpr uint64_t kBaseSteps = uint64_t{1} << 23;
  // Steps charged for each pattern item tried, on top of the characters
  // crossed: an item costs about as much as crossing this many characters.
  static constexpr uint64_t kItemSteps = 64;
  // Each start position may also push one backtracking frame per this many
  // steps of the budget (PCRE2's match limit): a greedy repeat backtracking
  // over the whole subject from one start position still fits.
  static constexpr uint64_t kFrameSteps = 64;
  // Longest subject the compiled matcher searches first.
  static constexpr size_t kCompiledChars = 1024;

  // Compiles `pattern`; a pattern PCRE2 refuses leaves error() non-empty.
  // kCheckOnly compiles it only to learn whether it compiles: Search must
  // not be called.
  enum Use { kSearch, kCheckOnly };
  explicit Regex(const std::string& pattern, Use use = kSearch);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  bool compiled() const { return metered_ != nullptr; }
  const std::string& error() const { return error_; }

  // True when the pattern matches somewhere in `subject`. Requires
  // compiled(). Throws std::invalid_argument (not logged) "Regex pattern
  // exceeded the match limits: " + pattern + "\nError: " + PCRE2's text when
  // the search reaches its step budget or PCRE2's heap or depth limit, and
  // "Regex search failed for pattern: " + ... for any other failure.
  bool Search(const std::string& subject, RegexScratch& scratch) const;

 private:
  bool SearchMetered(const std::string& subject, RegexScratch& scratch) const;

  std::string pattern_;
  std::string error_;
  pcre2_real_code_8* metered_ = nullptr;   // with automatic callouts, interpreted
  pcre2_real_code_8* compiled_ = nullptr;  // JIT-compiled, or null where JIT is unavailable
};

}  // namespace tavrel
