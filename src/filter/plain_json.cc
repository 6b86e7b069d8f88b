#include "filter/plain_json.h"

#include <cstddef>
#include <cstdint>

#include "filter/plain_run.h"

namespace tavrel {

namespace {

// Steps through one text; each step returns past what it took, or null
// when the text is not in the plain form there.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : end_(text.data() + text.size()), p_(text.data()) {}

  bool Valid();

 private:
  const char* Space(const char* p) const {
    while (p != end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }
  const char* String(const char* p) const;
  const char* Key(const char* p) const;
  const char* Scalar(const char* p) const { return *p == '"' ? String(p) : PlainScalarEnd(p, end_); }
  bool Open(char bracket);
  bool AfterValue();

  const char* const end_;
  const char* p_;
  uint64_t objects_ = 0;  // bit d: the container at depth d + 1 is an object (kPlainDepth bits)
  size_t depth_ = 0;
};

// From the opening quote at `p` to past the closing one.
const char* PlainReader::String(const char* p) const {
  p = PlainRunEnd(p + 1, end_);
  return p != end_ && *p == '"' ? p + 1 : nullptr;
}

// A member's key, its colon and the space up to its value.
const char* PlainReader::Key(const char* p) const {
  if (p == end_ || *p != '"') return nullptr;
  p = String(p);
  if (p == nullptr) return nullptr;
  p = Space(p);
  if (p == end_ || *p != ':') return nullptr;
  return Space(p + 1);
}

// The opening bracket at p_: past it and, in an object, the first key.
// Returns false when the text is not plain; an empty container is closed
// at once (p_ then stands after it, a value taken).
bool PlainReader::Open(char bracket) {
  if (depth_ == kPlainDepth) return false;
  const bool object = bracket == '{';
  objects_ = (objects_ & ~(uint64_t{1} << depth_)) | (static_cast<uint64_t>(object) << depth_);
  ++depth_;
  p_ = Space(p_ + 1);
  if (p_ != end_ && *p_ == (object ? '}' : ']')) {
    --depth_;
    ++p_;
    return true;
  }
  if (object) p_ = Key(p_);
  return p_ != nullptr;
}

// After a value: the commas and closing brackets up to the next value.
// False when the text is not plain, or ends (then Valid reads depth_).
bool PlainReader::AfterValue() {
  while (true) {
    p_ = Space(p_);
    if (depth_ == 0 || p_ == end_) return false;
    const bool object = ((objects_ >> (depth_ - 1)) & 1) != 0;
    if (*p_ == ',') {
      p_ = Space(p_ + 1);
      if (object) p_ = Key(p_);
      return p_ != nullptr;
    }
    if (*p_ != (object ? '}' : ']')) return false;
    --depth_;
    ++p_;
  }
}

bool PlainReader::Valid() {
  p_ = Space(p_);
  while (p_ != end_) {
    if (*p_ == '{' || *p_ == '[') {
      const size_t depth = depth_;
      if (!Open(*p_)) return false;
      if (depth_ > depth) continue;  // at the container's first value
    } else {
      p_ = Scalar(p_);
      if (p_ == nullptr) return false;
    }
    if (!AfterValue()) return p_ != nullptr && depth_ == 0 && p_ == end_;
  }
  return false;
}

bool PortablePlainValid(std::string_view text, PlainShapeMemo& /*memo*/) { return PlainReader(text).Valid(); }

// The fastest form this CPU runs, chosen once.
PlainJsonCheck FastestPlainCheck() {
  if (const PlainJsonCheck avx512 = Avx512PlainJsonCheck()) return avx512;
  if (const PlainJsonCheck avx2 = Avx2PlainJsonCheck()) return avx2;
  return &PortablePlainValid;
}

}  // namespace

bool PlainJsonValid(std::string_view text, PlainShapeMemo& memo) {
  static const PlainJsonCheck chosen = FastestPlainCheck();
  return chosen(text, memo);
}

PlainJsonCheck PortablePlainJsonCheck() { return &PortablePlainValid; }

}  // namespace tavrel
