#include "filter/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace tavrel {

namespace {

// Backtracking steps and match memory one start position may use. Patterns
// that backtrack catastrophically reach the step limit within a fraction of
// a second; a linear search of a megabyte stays far below it.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 32 * 1024;
// Steps a search gathers before it spends them from the shared budget.
constexpr uint64_t kStepsPerSpend = 4096;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// What one search has done since it last spent from the budget.
struct SearchMeter {
  RegexBudget* budget;
  uint64_t pending = 0;
  size_t position = 0;  // the matcher's subject position at the last callout
};

// Called before every pattern item the matcher tries (automatic callouts),
// at every start position. Returning a negative value abandons the search
// with that value.
int MeterCallout(pcre2_callout_block* block, void* data) {
  SearchMeter& meter = *static_cast<SearchMeter*>(data);
  const size_t position = block->current_position;
  const size_t crossed = position > meter.position ? position - meter.position : meter.position - position;
  meter.position = position;
  meter.pending += RegexBudget::kItemSteps + crossed;
  if (meter.pending < kStepsPerSpend) return 0;
  const bool within = meter.budget->Spend(meter.pending);
  meter.pending = 0;
  return within ? 0 : PCRE2_ERROR_MATCHLIMIT;
}

[[noreturn]] void FailLimits(const std::string& pattern, int code) {
  throw std::invalid_argument("Regex pattern exceeded the match limits: " + pattern + "\nError: " + ErrorText(code));
}

}  // namespace

RegexScratch::~RegexScratch() {
  pcre2_match_data_free(match_data_);
  pcre2_match_context_free(match_context_);
}

Regex::Regex(const std::string& pattern) : pattern_(pattern) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compile(pcre2_compile_context_create(nullptr));
  if (!compile) throw std::bad_alloc();
  // CR and LF both end a line, so '.' matches neither, as in ECMAScript.
  pcre2_set_newline(compile.get(), PCRE2_NEWLINE_ANYCRLF);
  constexpr uint32_t kOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY |
                                PCRE2_NEVER_BACKSLASH_C | PCRE2_AUTO_CALLOUT;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kOptions, &error_code,
                        &error_offset, compile.get());
  if (code_ == nullptr) error_ = ErrorText(error_code) + " at offset " + std::to_string(error_offset);
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::Search(const std::string& subject, RegexScratch& scratch, RegexBudget& budget) const {
  if (budget.Exhausted()) FailLimits(pattern_, PCRE2_ERROR_MATCHLIMIT);
  if (scratch.match_data_ == nullptr) {
    // One pair of offsets is enough: only whether a match exists is read.
    scratch.match_data_ = pcre2_match_data_create(1, nullptr);
    if (scratch.match_data_ == nullptr) throw std::bad_alloc();
  }
  if (scratch.match_context_ == nullptr) {
    scratch.match_context_ = pcre2_match_context_create(nullptr);
    if (scratch.match_context_ == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(scratch.match_context_, kMatchLimit);
    pcre2_set_heap_limit(scratch.match_context_, kHeapLimitKiB);
  }
  // The context is this thread's own, so the meter can ride on it.
  SearchMeter meter{&budget};
  pcre2_set_callout(scratch.match_context_, MeterCallout, &meter);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             scratch.match_data_, scratch.match_context_);
  pcre2_set_callout(scratch.match_context_, nullptr, nullptr);
  // The search's last steps count even when it has its answer; a later
  // search finds the budget spent.
  if (meter.pending != 0) budget.Spend(meter.pending);
  if (rc >= 0) return true;  // 0: matched, offsets did not fit
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    FailLimits(pattern_, rc);
  }
  throw std::invalid_argument("Regex search failed for pattern: " + pattern_ + "\nError: " + ErrorText(rc));
}

}  // namespace tavrel
