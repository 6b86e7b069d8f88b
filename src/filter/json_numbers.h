// How the filter language compares JSON numbers, and the double bounds that
// field summaries keep of them.
//
// Two integers compare by their exact values whatever their kind: the JSON
// library keeps non-negative integers as unsigned and negative ones as
// signed, and its own == casts one to the other, so 2^64-1 would equal -1.
// Here 2^64-1 > 2^63 > 2^63-1 > -1 > -2^63. An integer against a double, and
// two doubles, compare as doubles (the integer rounded to the nearest one),
// so 2^53+1 equals 2^53 as a double but not as an integer.
//
// Summaries store numbers as doubles; an integer that has no exact double is
// kept as the two doubles around it, so a stored range always holds the
// exact values it covers and also their nearest doubles.
//
// Threading: plain functions; no shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tavrel {

// A closed range of doubles: lo <= hi.
struct DoubleBounds {
  double lo;
  double hi;
};

// Sign of a - b (-1, 0 or 1) for two numbers (not booleans): exact for two
// integers, as doubles otherwise.
int CompareNumbers(const nlohmann::json& a, const nlohmann::json& b);

// The filter language's equality: numbers as CompareNumbers, arrays element
// by element, objects member by member, anything else as the JSON library
// compares it (values of different kinds are never equal).
bool JsonEqual(const nlohmann::json& a, const nlohmann::json& b);

// The doubles nearest below and above an exact value (equal when the value
// is a double).
DoubleBounds BoundsOf(int64_t value);
DoubleBounds BoundsOf(uint64_t value);
DoubleBounds BoundsOf(const nlohmann::json& number);

// BoundsOf as a summary stores it: never ending exactly on a range sentinel
// (such a bound moves one double outwards), so no range of numbers reads as
// the empty range or as the non-numeric pair.
DoubleBounds SummaryBoundsOf(DoubleBounds bounds);

}  // namespace tavrel
