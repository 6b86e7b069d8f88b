#include "stores/connection_string.h"

#include <cctype>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr const char* kMask = "***";

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Masks the password of "scheme://user:password@host...". The user part ends
// at the last '@' before the first '/', '?' or '#' that follows an '@', so a
// password holding '/' or '@' is still masked whole; a doubtful string is
// masked too widely rather than too narrowly.
std::string RedactUriPassword(const std::string& text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const size_t authority = scheme_end + 3;
  const size_t first_at = text.find('@', authority);
  if (first_at == std::string::npos) return text;
  const size_t path = text.find_first_of("/?#", first_at);
  const size_t at = text.rfind('@', path == std::string::npos ? std::string::npos : path - 1);
  const size_t colon = text.find(':', authority);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + kMask + text.substr(at);
}

// Masks the value of every "password=" pair, wherever it stands (libpq
// keyword lists and URI query parameters alike).
std::string RedactPasswordPairs(const std::string& text) {
  static const std::string kKey = "password";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool key_starts_here =
        (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) && text.size() - i >= kKey.size() &&
        [&] {
          for (size_t k = 0; k < kKey.size(); ++k) {
            if (std::tolower(static_cast<unsigned char>(text[i + k])) != kKey[k]) return false;
          }
          return true;
        }();
    if (!key_starts_here) {
      out += text[i++];
      continue;
    }
    size_t j = i + kKey.size();
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') {
      out += text[i++];
      continue;
    }
    ++j;
    while (j < text.size() && IsBlank(text[j])) ++j;
    out.append(text, i, j - i);  // the key, '=' and blanks
    size_t end = j;
    if (end < text.size() && text[end] == '\'') {  // quoted: up to the closing unescaped quote
      ++end;
      while (end < text.size() && text[end] != '\'') end += (text[end] == '\\' && end + 1 < text.size()) ? 2 : 1;
      if (end < text.size()) ++end;
    } else {
      while (end < text.size() && !IsBlank(text[end]) && text[end] != '&') ++end;
    }
    out += kMask;
    i = end;
  }
  return out;
}

}  // namespace

std::string RedactConnectionString(const std::string& text) {
  return RedactPasswordPairs(RedactUriPassword(text));
}

}  // namespace tavrel_encrypted_index::internal::backing_store
