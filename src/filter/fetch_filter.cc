#include "filter/fetch_filter.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "filter/member_reader.h"

namespace tavrel {

namespace {

std::atomic<uint64_t> next_serial{1};

// The scratch this thread last used, and the filter it belongs to: found
// without a lookup for every text after the thread's first.
struct ThreadSlot {
  uint64_t serial = 0;
  void* scratch = nullptr;
};
thread_local ThreadSlot this_thread_slot;

}  // namespace

struct FetchFilter::Scratch {
  explicit Scratch(const std::vector<std::string>& fields) : reader(fields) {}
  MemberReader reader;
  RegexScratch regex;
  std::string text;   // the reader reads a string: one buffer, reused
  std::string error;  // the reader's refusal (unused: the caller reports it)
  const Json no_metadata = Json::object();
};

FetchFilter::FetchFilter(std::unique_ptr<const FilterMatcher> matcher)
    : matcher_(std::move(matcher)), serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

FetchFilter::~FetchFilter() = default;

FetchFilter::Scratch& FetchFilter::ThreadScratch() {
  ThreadSlot& slot = this_thread_slot;
  if (slot.serial == serial_) return *static_cast<Scratch*>(slot.scratch);
  std::lock_guard<std::mutex> lock(scratch_mutex_);
  scratch_.push_back(std::make_unique<Scratch>(matcher_->root_fields()));
  slot.serial = serial_;
  slot.scratch = scratch_.back().get();
  return *scratch_.back();
}

bool FetchFilter::Keeps(std::string_view text) noexcept {
  if (failed_.load(std::memory_order_relaxed)) return false;
  try {
    Scratch& scratch = ThreadScratch();
    const Json* document = &scratch.no_metadata;
    if (!text.empty()) {
      scratch.text.assign(text.data(), text.size());
      document = scratch.reader.Read(scratch.text, scratch.error);
    }
    if (document != nullptr && matcher_->Matches(*document, scratch.regex)) return true;
    if (document != nullptr) return false;
  } catch (...) {  // reported by the caller's filtering of the whole lists
  }
  failed_.store(true, std::memory_order_release);
  return false;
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
