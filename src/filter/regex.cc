#include "filter/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace tavrel {

namespace {

// Per start position, the compiled matcher's backtracking steps before the
// metered matcher takes over: ordinary patterns over short subjects use a
// few dozen.
constexpr uint32_t kCompiledMatchLimit = 1000;
// Match memory of one search, either matcher.
constexpr uint32_t kHeapLimitKiB = 32 * 1024;

// An empty group that names a CR. PCRE2 steps over the LF of a CRLF pair
// after a failed attempt at its CR unless the pattern names a CR or an LF
// itself; this group makes every pattern do so and matches nothing. Its
// quantifier is possessive, so a pattern that begins with "+" or "?" still
// has nothing to repeat and is refused, instead of reading as a possessive
// or lazy quantifier of the group.
constexpr char kNamesCr[] = "(?:\\r){0}+";
constexpr size_t kNamesCrLength = sizeof(kNamesCr) - 1;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// Where the group naming a CR goes: after the option verbs such as (*UCP)
// that PCRE2 reads only at the very start of a pattern.
size_t AfterLeadingVerbs(const std::string& pattern) {
  size_t at = 0;
  while (pattern.compare(at, 2, "(*") == 0) {
    size_t end = at + 2;
    while (end < pattern.size() && (std::isalnum(static_cast<unsigned char>(pattern[end])) || pattern[end] == '_' ||
                                    pattern[end] == '=')) {
      ++end;
    }
    if (end >= pattern.size() || pattern[end] != ')') break;
    at = end + 1;
  }
  return at;
}

// The steps one search of `length` characters may take.
uint64_t StepsFor(size_t length) { return Regex::kStepsPerChar * static_cast<uint64_t>(length) + Regex::kBaseSteps; }

// What one metered search has spent.
struct SearchMeter {
  uint64_t left;
  size_t position = 0;  // the matcher's subject position at the last callout
};

// Called before every pattern item the metered matcher tries (automatic
// callouts), at every start position. Returning a negative value abandons
// the search with that value.
int MeterCallout(pcre2_callout_block* block, void* data) {
  SearchMeter& meter = *static_cast<SearchMeter*>(data);
  const size_t position = block->current_position;
  const uint64_t crossed = position > meter.position ? position - meter.position : meter.position - position;
  meter.position = position;
  const uint64_t steps = Regex::kItemSteps + crossed;
  if (steps > meter.left) return PCRE2_ERROR_MATCHLIMIT;
  meter.left -= steps;
  return 0;
}

bool IsLimit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

[[noreturn]] void FailLimits(const std::string& pattern, int code) {
  throw std::invalid_argument("Regex pattern exceeded the match limits: " + pattern + "\nError: " + ErrorText(code));
}

}  // namespace

RegexScratch::~RegexScratch() {
  pcre2_match_data_free(match_data_);
  pcre2_match_context_free(match_context_);
}

Regex::Regex(const std::string& pattern, Use use) : pattern_(pattern) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compile(pcre2_compile_context_create(nullptr));
  if (!compile) throw std::bad_alloc();
  // CR and LF both end a line, so '.' matches neither, as in ECMAScript.
  pcre2_set_newline(compile.get(), PCRE2_NEWLINE_ANYCRLF);
  const size_t insert_at = AfterLeadingVerbs(pattern);
  std::string text = pattern;
  text.insert(insert_at, kNamesCr);
  constexpr uint32_t kOptions =
      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  metered_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kOptions | PCRE2_AUTO_CALLOUT,
                           &error_code, &error_offset, compile.get());
  if (metered_ == nullptr) {
    // Offsets count in the pattern as written.
    if (error_offset >= insert_at + kNamesCrLength) error_offset -= kNamesCrLength;
    error_ = ErrorText(error_code) + " at offset " + std::to_string(error_offset);
    return;
  }
  if (use == kCheckOnly) return;
  compiled_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kOptions, &error_code,
                            &error_offset, compile.get());
  if (compiled_ != nullptr && pcre2_jit_compile(compiled_, PCRE2_JIT_COMPLETE) != 0) {
    pcre2_code_free(compiled_);  // no JIT here: the metered matcher serves alone
    compiled_ = nullptr;
  }
}

Regex::~Regex() {
  pcre2_code_free(compiled_);
  pcre2_code_free(metered_);
}

bool Regex::Search(const std::string& subject, RegexScratch& scratch) const {
  if (scratch.match_data_ == nullptr) {
    // One pair of offsets is enough: only whether a match exists is read.
    scratch.match_data_ = pcre2_match_data_create(1, nullptr);
    if (scratch.match_data_ == nullptr) throw std::bad_alloc();
  }
  if (scratch.match_context_ == nullptr) {
    scratch.match_context_ = pcre2_match_context_create(nullptr);
    if (scratch.match_context_ == nullptr) throw std::bad_alloc();
    pcre2_set_heap_limit(scratch.match_context_, kHeapLimitKiB);
  }
  if (compiled_ != nullptr && subject.size() <= kCompiledChars) {
    pcre2_set_match_limit(scratch.match_context_, kCompiledMatchLimit);
    pcre2_set_depth_limit(scratch.match_context_, kCompiledMatchLimit);
    const int rc = pcre2_jit_match(compiled_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                   scratch.match_data_, scratch.match_context_);
    if (rc >= 0) return true;  // 0: matched, offsets did not fit
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (!IsLimit(rc)) {
      throw std::invalid_argument("Regex search failed for pattern: " + pattern_ + "\nError: " + ErrorText(rc));
    }
    // Its limits reached: the metered matcher decides, within the budget.
  }
  return SearchMetered(subject, scratch);
}

bool Regex::SearchMetered(const std::string& subject, RegexScratch& scratch) const {
  SearchMeter meter{StepsFor(subject.size())};
  // The meter bounds the search as a whole. PCRE2's own limit bounds each
  // start position by the backtracking frames it pushes, one per
  // kFrameSteps of the budget: nested optional groups unwind many frames
  // per item the callouts see, which the meter alone would undercount.
  const uint32_t limit = static_cast<uint32_t>(
      std::min<uint64_t>(meter.left / Regex::kFrameSteps, std::numeric_limits<uint32_t>::max()));
  pcre2_set_match_limit(scratch.match_context_, limit);
  pcre2_set_depth_limit(scratch.match_context_, limit);
  // The context is this thread's own, so the meter can ride on it.
  pcre2_set_callout(scratch.match_context_, MeterCallout, &meter);
  const int rc = pcre2_match(metered_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             scratch.match_data_, scratch.match_context_);
  pcre2_set_callout(scratch.match_context_, nullptr, nullptr);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (IsLimit(rc)) FailLimits(pattern_, rc);
  throw std::invalid_argument("Regex search failed for pattern: " + pattern_ + "\nError: " + ErrorText(rc));
}

}  // namespace tavrel
