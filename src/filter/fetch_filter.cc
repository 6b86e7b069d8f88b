#include "filter/fetch_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "filter/member_reader.h"
#include "filter/throw_free.h"

namespace tavrel {

namespace {

std::atomic<uint64_t> next_serial{1};

// Beyond this many nearest items a thread keeps no scores (a large k
// passes over few items anyway).
constexpr uint64_t kMaxNearest = 4096;

// The scratch this thread last used, and the filter it belongs to: found
// without a lookup for every text after the thread's first.
struct ThreadSlot {
  uint64_t serial = 0;
  void* scratch = nullptr;
};
thread_local ThreadSlot this_thread_slot;

const std::vector<std::string> kNoFields;

}  // namespace

struct FetchFilter::Scratch {
  Scratch(const std::vector<std::string>& fields, uint64_t nearest) : reader(fields), checker(kNoFields) {
    kept.reserve(nearest);
  }

  // Notes a kept item's score in a max-heap of the `nearest` smallest;
  // returns the greatest of them once there are that many, else infinity.
  float Note(float score, uint64_t nearest) {
    if (std::isnan(score)) return Bound(nearest);  // a NaN orders nothing
    if (kept.size() < nearest) {
      kept.push_back(score);
      std::push_heap(kept.begin(), kept.end());
    } else if (score < kept.front()) {
      std::pop_heap(kept.begin(), kept.end());
      kept.back() = score;
      std::push_heap(kept.begin(), kept.end());
    }
    return Bound(nearest);
  }
  float Bound(uint64_t nearest) const {
    return kept.size() == nearest ? kept.front() : std::numeric_limits<float>::infinity();
  }

  MemberReader reader;   // builds the members the filter reads
  MemberReader checker;  // builds nothing: whether a text can be read
  RegexScratch regex;
  std::vector<float> kept;
  float passed_over = std::numeric_limits<float>::infinity();  // the least score passed over
  std::string error;  // the readers' refusal (unused: the caller reports it)
  const Json no_metadata = Json::object();
};

FetchFilter::FetchFilter(std::unique_ptr<const FilterMatcher> matcher, uint64_t top_k)
    : matcher_(std::move(matcher)),
      nearest_(top_k <= kMaxNearest && EvaluationNeverThrows(matcher_->filter()) ? top_k : 0),
      serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

FetchFilter::~FetchFilter() = default;

FetchFilter::Scratch& FetchFilter::ThreadScratch() {
  ThreadSlot& slot = this_thread_slot;
  if (slot.serial == serial_) return *static_cast<Scratch*>(slot.scratch);
  std::lock_guard<std::mutex> lock(scratch_mutex_);
  scratch_.push_back(std::make_unique<Scratch>(matcher_->root_fields(), nearest_));
  slot.serial = serial_;
  slot.scratch = scratch_.back().get();
  return *scratch_.back();
}

bool FetchFilter::Keeps(std::string_view text, float score) noexcept {
  if (failed_.load(std::memory_order_relaxed)) return false;
  try {
    Scratch& scratch = ThreadScratch();
    // Beyond the k nearest one thread kept, or what another thread kept.
    if (nearest_ != 0 && (score > scratch.Bound(nearest_) || score > bound_.load(std::memory_order_relaxed))) {
      // Not among the nearest whatever the filter says: only a text that
      // cannot be read still counts.
      if (text.empty() || scratch.checker.Read(text, scratch.error) != nullptr) {
        scratch.passed_over = std::min(scratch.passed_over, score);
        return false;
      }
    } else {
      const Json* document = text.empty() ? &scratch.no_metadata : scratch.reader.Read(text, scratch.error);
      if (document != nullptr) {
        if (!matcher_->Matches(*document, scratch.regex)) return false;
        if (nearest_ != 0) Lower(scratch.Note(score, nearest_));
        return true;
      }
    }
  } catch (...) {  // reported by the caller's filtering of the whole lists
  }
  failed_.store(true, std::memory_order_release);
  return false;
}

void FetchFilter::Lower(float bound) {
  float now = bound_.load(std::memory_order_relaxed);
  while (bound < now && !bound_.compare_exchange_weak(now, bound, std::memory_order_relaxed)) {
  }
}

bool FetchFilter::PassedOverOnlyBeyondNearest(const std::vector<float>& kept_scores) const {
  float least = std::numeric_limits<float>::infinity();
  for (const std::unique_ptr<Scratch>& scratch : scratch_) least = std::min(least, scratch->passed_over);
  if (least == std::numeric_limits<float>::infinity()) return true;  // none passed over
  uint64_t nearer = 0;
  for (float score : kept_scores) nearer += score < least;
  return nearer >= nearest_;
}

std::unique_ptr<const FilterMatcher> LoggedMatcher(Json filter) {
  try {
    return std::make_unique<const FilterMatcher>(std::move(filter));
  } catch (const std::invalid_argument& e) {
    LogFilterError(e.what());
    throw;
  }
}

}  // namespace tavrel
