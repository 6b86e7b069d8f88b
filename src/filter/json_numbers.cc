#include "filter/json_numbers.h"

#include <cmath>
#include <limits>

#include "filter/field_summary.h"

namespace tavrel {

namespace {

using Json = nlohmann::json;

constexpr double kPlusInfinity = std::numeric_limits<double>::infinity();
// Every integer of at most this magnitude is a double.
constexpr uint64_t kExactMagnitude = uint64_t{1} << 53;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int64_t SignedOf(const Json& value) { return *value.get_ptr<const Json::number_integer_t*>(); }
uint64_t UnsignedOf(const Json& value) { return *value.get_ptr<const Json::number_unsigned_t*>(); }

// Sign of a - b for two integers of any kinds, without conversion.
int CompareIntegers(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return Sign(UnsignedOf(a), UnsignedOf(b));
  if (!a_unsigned && !b_unsigned) return Sign(SignedOf(a), SignedOf(b));
  if (a_unsigned) {
    const int64_t s = SignedOf(b);
    return s < 0 ? 1 : Sign(UnsignedOf(a), static_cast<uint64_t>(s));
  }
  const int64_t s = SignedOf(a);
  return s < 0 ? -1 : Sign(static_cast<uint64_t>(s), UnsignedOf(b));
}

// The bounds of an integer whose nearest double `d` compares with it as
// `cmp` (sign of d - value).
DoubleBounds AroundNearest(double d, int cmp) {
  if (cmp > 0) return {std::nextafter(d, -kPlusInfinity), d};
  if (cmp < 0) return {d, std::nextafter(d, kPlusInfinity)};
  return {d, d};
}

}  // namespace

int CompareNumbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return CompareIntegers(a, b);
  return Sign(a.get<double>(), b.get<double>());
}

bool JsonEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both maps are ordered by key, so equal objects walk in step.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !JsonEqual(x.value(), y.value())) return false;
    }
    return true;
  }
  return a == b;
}

DoubleBounds BoundsOf(int64_t value) {
  const double d = static_cast<double>(value);
  const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (magnitude <= kExactMagnitude) return {d, d};
  // d is a whole number no lower than -2^63; below 2^63 it converts back exactly.
  if (d >= kTwoTo63) return AroundNearest(d, 1);
  return AroundNearest(d, Sign(static_cast<int64_t>(d), value));
}

DoubleBounds BoundsOf(uint64_t value) {
  const double d = static_cast<double>(value);
  if (value <= kExactMagnitude) return {d, d};
  if (d >= kTwoTo64) return AroundNearest(d, 1);
  return AroundNearest(d, Sign(static_cast<uint64_t>(d), value));
}

DoubleBounds BoundsOf(const Json& number) {
  if (number.is_number_unsigned()) return BoundsOf(UnsignedOf(number));
  if (number.is_number_integer()) return BoundsOf(SignedOf(number));
  const double d = number.get<double>();
  return {d, d};
}

DoubleBounds SummaryBoundsOf(DoubleBounds bounds) {
  if (bounds.lo == kRangeSentinelLow) bounds.lo = std::nextafter(kRangeSentinelLow, -kPlusInfinity);
  if (bounds.hi == kRangeSentinelHigh) bounds.hi = std::nextafter(kRangeSentinelHigh, kPlusInfinity);
  return bounds;
}

}  // namespace tavrel
