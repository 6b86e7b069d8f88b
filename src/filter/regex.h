// "$regex" patterns: PCRE2 in 8-bit UTF mode with options close to the
// ECMAScript grammar (\u and \x escapes, '$' only at the very end, '.'
// matching neither CR nor LF, case-sensitive), searched anywhere in the
// subject. Every search is bounded by a match limit and a heap limit; a
// search that reaches either is an error, never a silent "no match".
#pragma once

#include <string>

#include "filter/filter.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace tavrel {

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

  // True when the pattern matches somewhere in `subject`. Requires
  // compiled(). Throws std::invalid_argument (not logged) when the match or
  // heap limit is reached or PCRE2 reports another failure.
  bool Search(const std::string& subject, RegexScratch& scratch) const;

 private:
  std::string pattern_;
  std::string error_;
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

}  // namespace tavrel
