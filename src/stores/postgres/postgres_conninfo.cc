/*
 * Parses libpq connection strings into owned keyword/value pairs, kept alongside NUL-terminated
 * pointer arrays built in the constructor. Describe, ConnectTimeout and Scrub read those pairs
 * through Find. When libpq refuses a string, DescribeConninfoProblem walks the text again, as
 * keyword/value pairs or as a URI, and names the first problem and where it is, by known keywords
 * only. If that walk finds nothing, it maps libpq's message to a fixed phrase. This way no refusal
 * quotes the caller's text.
 */
#include "stores/postgres/postgres_conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tavrel_encrypted_index::internal::backing_store {

namespace {

constexpr const char* kRefusal = "Invalid PostgreSQL connection string: ";
// Values Scrub searches for in messages.
constexpr const char* kSecretKeywords[] = {"password", "sslpassword"};
// Describe prints these keywords, in this order.
constexpr const char* kDescribedKeywords[] = {"host", "port", "dbname", "user"};

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, ConninfoFree>;

struct ErrorFree {
  void operator()(char* text) const { PQfreemem(text); }
};

bool IsConninfoBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A keyword this libpq knows (its names are no part of anyone's secret).
bool KnownKeyword(const std::string& word) {
  // PQconndefaults lists every option this libpq knows, and ConninfoFree releases the list. If it
  // returns null, only requiressl counts as known.
  const ConninfoOptions defaults(PQconndefaults());
  for (const PQconninfoOption* o = defaults.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (word == o->keyword) return true;
  }
  return word == "requiressl";  // an old name libpq still reads
}

std::string After(const std::string& previous) {
  // A place is named by the previous keyword, never by any value, so secrets stay out of messages.
  return previous.empty() ? " at the start" : " after the value of " + previous;
}

// libpq's keyword/value reading, step by step, up to its first complaint.
std::string KeywordFormProblem(const std::string& text) {
  std::string previous;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && IsConninfoBlank(text[i])) ++i;
    if (i >= n) break;
    const size_t start = i;
    while (i < n && text[i] != '=' && !IsConninfoBlank(text[i])) ++i;
    const std::string keyword = text.substr(start, i - start);
    while (i < n && IsConninfoBlank(text[i])) ++i;
    if (i >= n || text[i] != '=') {
      return "a word without \"=\"" + After(previous) + " (a value holding blanks must be quoted)";
    }
    ++i;
    while (i < n && IsConninfoBlank(text[i])) ++i;
    if (i < n && text[i] == '\'') {
      for (++i; i < n && text[i] != '\''; ++i) {
        // A backslash skips the next character, so \' does not end the quoted value.
        if (text[i] == '\\' && i + 1 < n) ++i;
      }
      if (i >= n) return "an unterminated quoted value" + (KnownKeyword(keyword) ? " of " + keyword : After(previous));
      ++i;
    } else {
      for (; i < n && !IsConninfoBlank(text[i]); ++i) {
        if (text[i] == '\\' && i + 1 < n) ++i;
      }
    }
    // Unknown keywords are reported only after their value has been read, so a syntax error in
    // that value is reported first.
    if (!KnownKeyword(keyword)) return "an unknown keyword" + After(previous);
    previous = keyword;
  }
  return "";
}

// The first bad percent escape in `part`: "" when there is none.
std::string EscapeProblem(const std::string& part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // A '%' needs two hex digits after it: in "a%4", i is 1 and i + 2 reaches the size 3, so the
    // escape is bad.
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) return "a bad percent escape";
    if (part[i + 1] == '0' && part[i + 2] == '0') return "a percent escape of a NUL byte";
    i += 2;
  }
  return "";
}

// libpq's URI reading: user info, hosts, database, then query parameters.
std::string UriProblem(const std::string& text, size_t authority) {
  size_t i = authority;
  size_t stop = text.find_first_of("@/", authority);
  // An '@' found before any '/' marks user info. With no colon, substr(0, npos) treats the whole
  // of it as the user name.
  if (stop != std::string::npos && text[stop] == '@') {
    const std::string info = text.substr(authority, stop - authority);
    const size_t colon = info.find(':');
    std::string problem = EscapeProblem(info.substr(0, colon));
    if (!problem.empty()) return problem + " in the user name of the URI";
    if (colon != std::string::npos) {
      problem = EscapeProblem(info.substr(colon + 1));
      if (!problem.empty()) return problem + " in the password of the URI";
    }
    i = stop + 1;
  }
  const size_t hosts_end = std::min(text.find_first_of("/?", i), text.size());
  std::string problem = EscapeProblem(text.substr(i, hosts_end - i));
  if (!problem.empty()) return problem + " in the host list of the URI";
  i = hosts_end;
  if (i < text.size() && text[i] == '/') {
    const size_t db_end = std::min(text.find('?', i), text.size());
    problem = EscapeProblem(text.substr(i + 1, db_end - i - 1));
    if (!problem.empty()) return problem + " in the database name of the URI";
    i = db_end;
  }
  if (i >= text.size()) return "";
  const std::string query = text.substr(i + 1);
  size_t start = 0;
  // Because the loop runs while start <= size, an empty query or a trailing '&' gives an empty
  // pair, which has no '='.
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const size_t equal = pair.find('=');
    if (equal == std::string::npos) return "a query parameter without \"=\" in the URI";
    const std::string key = pair.substr(0, equal);
    // A parameter name is quoted only when libpq knows it; any other name stays unquoted.
    const std::string name = KnownKeyword(key) ? "query parameter " + key : "an unknown query parameter";
    if (pair.find('=', equal + 1) != std::string::npos) return "a second \"=\" in " + name + " of the URI";
    problem = EscapeProblem(key);
    if (!problem.empty()) return problem + " in a query parameter name of the URI";
    problem = EscapeProblem(pair.substr(equal + 1));
    if (!problem.empty()) return problem + " in the value of " + name + " of the URI";
    if (!KnownKeyword(key)) return "an unknown query parameter in the URI";
    start = end + 1;
  }
  return "";
}

// The kind of problem libpq names, with nothing it quotes.
std::string ProblemKind(const std::string& libpq_message) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"missing \"=\"", "a word without \"=\""},
      {"unterminated quoted string", "an unterminated quoted value"},
      {"invalid connection option", "an unknown keyword"},
      {"invalid percent-encoded token", "a bad percent escape"},
      {"forbidden value %00", "a percent escape of a NUL byte"},
      {"extra key/value separator", "a second \"=\" in a query parameter"},
      {"missing key/value separator", "a query parameter without \"=\""},
      {"invalid URI query parameter", "an unknown query parameter"},
      {"unexpected character", "an unexpected character in the host list of the URI"},
      {"end of string reached when looking for matching \"]\"", "an unterminated IPv6 address in the URI"},
      {"IPv6 host address may not be empty", "an empty IPv6 address in the URI"},
      {"out of memory", "out of memory while reading it"},
  };
  // Prefixes are tried in table order and the first match wins. Only the fixed phrase is returned,
  // never the message itself.
  for (const auto& [prefix, kind] : kKinds) {
    if (libpq_message.find(prefix) != std::string::npos) return kind;
  }
  return "libpq cannot read it";
}

std::string UriAuthority(const std::string& text) {
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    // rfind with position 0 tests for the prefix only. The returned scheme's length is where the
    // authority starts.
    if (text.rfind(scheme, 0) == 0) return scheme;
  }
  return "";
}

}  // namespace

std::string DescribeConninfoProblem(const std::string& text, const std::string& libpq_message) {
  const std::string scheme = UriAuthority(text);
  // If the walk finds no problem, the answer falls back to libpq's own message.
  std::string place = scheme.empty() ? KeywordFormProblem(text) : UriProblem(text, scheme.size());
  return place.empty() ? ProblemKind(libpq_message) : place;
}

PgConninfo PgConninfo::Parse(const std::string& text) {
  // Checked first, because c_str() would end the text at the NUL and libpq would parse a shorter
  // string.
  if (text.find('\0') != std::string::npos) throw std::invalid_argument(std::string(kRefusal) + "it holds a NUL byte");
  char* error = nullptr;
  ConninfoOptions parsed(PQconninfoParse(text.c_str(), &error));
  // libpq's error text is freed with PQfreemem on every path. A null result with no error text is
  // taken as out of memory.
  const std::unique_ptr<char, ErrorFree> error_text(error);
  if (!parsed) {
    throw std::invalid_argument(kRefusal + DescribeConninfoProblem(text, error != nullptr ? error : "out of memory"));
  }
  Options options;
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    // Unset options have a null val, so only options that have a value are kept.
    if (o->val != nullptr) options.emplace_back(o->keyword, o->val);
  }
  return PgConninfo(std::move(options));
}

std::string PostgresLocationText(const std::string& connection_string) {
  try {
    return PgConninfo::Parse(connection_string).Describe();
  } catch (const std::invalid_argument& e) {
    // Both refusals Parse throws begin with kRefusal, so skipping its length leaves only the
    // problem.
    return std::string("an unreadable connection string (") + (e.what() + std::string(kRefusal).size()) + ")";
  }
}

PgConninfo::PgConninfo(Options options) : options_(std::move(options)) {
  for (const auto& [keyword, value] : options_) {
    // The pointers lead into options_' strings, and each array ends in nullptr, as libpq's
    // keyword/value calls expect.
    keyword_ptrs_.push_back(keyword.c_str());
    value_ptrs_.push_back(value.c_str());
  }
  keyword_ptrs_.push_back(nullptr);
  value_ptrs_.push_back(nullptr);
}

const std::string* PgConninfo::Find(const char* keyword) const {
  for (const auto& [name, value] : options_) {
    if (name == keyword) return &value;
  }
  return nullptr;
}

std::string PgConninfo::Describe() const {
  std::string text;
  for (const char* keyword : kDescribedKeywords) {
    const std::string* value = Find(keyword);
    if (value == nullptr) continue;
    if (!text.empty()) text += ' ';
    text += std::string(keyword) + "=" + *value;
  }
  // For example "host=db port=5432". Secret keywords are never printed.
  return text.empty() ? "no options" : text;
}

std::optional<std::chrono::milliseconds> PgConninfo::ConnectTimeout() const {
  const std::string* value = Find("connect_timeout");
  // Only digits are accepted, and at most six of them, so stol cannot overflow. Zero means no
  // timeout, and a value of 1 becomes 2000 ms.
  if (value == nullptr || value->empty() || value->size() > 6 ||
      value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long seconds = std::stol(*value);
  if (seconds <= 0) return std::nullopt;
  return std::chrono::milliseconds(std::max(2L, seconds) * 1000);
}

std::string PgConninfo::Scrub(const std::string& message) const {
  for (const char* keyword : kSecretKeywords) {
    const std::string* secret = Find(keyword);
    // An empty secret is skipped, since find("") matches any message. The whole message is
    // withheld, not just the secret inside it.
    if (secret != nullptr && !secret->empty() && message.find(*secret) != std::string::npos) {
      return "(the server's or libpq's message is withheld: it quotes a credential)";
    }
  }
  return message;
}

}  // namespace tavrel_encrypted_index::internal::backing_store
