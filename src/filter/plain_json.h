// A quick yes to "is this text one JSON value?" for texts in the plain form
// most metadata takes: ASCII strings without escapes, numbers without an
// exponent, a few levels of nesting. It answers only yes or "not known":
// a text outside that form, valid or not, is left to a full reading.
//
// Threading: reentrant.
#pragma once

#include <string_view>

namespace tavrel {

// True when `text` is one JSON value that the JSON library's strict parser
// takes and that holds only: strings of printable ASCII without '\' and
// control bytes, numbers without an exponent whose integer part has fewer
// than 300 characters, the literals, and objects and arrays nested at most
// 64 deep, with JSON whitespace anywhere the grammar allows it. False says
// nothing: the text may be valid in another form, or not JSON.
bool PlainJsonValid(std::string_view text);

}  // namespace tavrel
