// "$regex" patterns: PCRE2 in 8-bit UTF mode with options close to the
// ECMAScript grammar (\u and \x escapes, '$' only at the very end, '.'
// matching neither CR nor LF, case-sensitive), searched anywhere in the
// subject.
//
// Work is bounded twice. Each start position of a search is held to PCRE2's
// match and heap limits. Every search also spends steps from its query's
// RegexBudget: one step per subject character the matcher's position moves
// across and kItemSteps per pattern item it tries, counted through PCRE2's
// automatic callouts. That bounds what the limits alone leave unbounded: a
// pattern whose every start position scans the rest of the subject (about
// n^2/2 steps over n characters), and many items each just below the
// limits. Reaching any bound is an error, never a silent "no match".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "filter/filter.h"

struct pcre2_real_code_8;

namespace tavrel {

// The steps one query may spend on regular-expression searches, shared by
// the threads that evaluate its candidates (spending is one atomic add per
// few thousand steps). Sized so a runaway pattern fails the query within
// about a second; scripts/regex_budget_trial.py measures it.
class RegexBudget {
 public:
  static constexpr uint64_t kDefaultSteps = 2'500'000'000;
  // Steps charged for each pattern item tried, on top of the characters
  // crossed: an item costs about as much as crossing this many characters.
  static constexpr uint64_t kItemSteps = 64;

  explicit RegexBudget(uint64_t steps = kDefaultSteps) noexcept : limit_(steps) {}
  RegexBudget(const RegexBudget&) = delete;
  RegexBudget& operator=(const RegexBudget&) = delete;

  // Records `steps` more; false once the total exceeds the budget.
  bool Spend(uint64_t steps) noexcept {
    return used_.fetch_add(steps, std::memory_order_relaxed) + steps <= limit_;
  }
  bool Exhausted() const noexcept { return used_.load(std::memory_order_relaxed) > limit_; }

 private:
  std::atomic<uint64_t> used_{0};
  const uint64_t limit_;
};

class Regex {
 public:
  // Compiles `pattern`; a pattern PCRE2 refuses leaves error() non-empty.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  bool compiled() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }

  // True when the pattern matches somewhere in `subject`, spending from
  // `budget`. Requires compiled(). Throws std::invalid_argument (not
  // logged) when the budget is spent (also before the search starts), the
  // match or heap limit is reached, or PCRE2 reports another failure.
  bool Search(const std::string& subject, RegexScratch& scratch, RegexBudget& budget) const;

 private:
  std::string pattern_;
  std::string error_;
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace tavrel
