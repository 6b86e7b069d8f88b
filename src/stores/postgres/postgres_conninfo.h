// A PostgreSQL connection string as libpq reads it (keyword/value list or
// URI), kept as its options, and the only forms of it that may reach a log
// line or an exception.
//
// The string itself never leaves this class: log lines show Describe() (host,
// port, database and user), a string libpq cannot read is refused with a text
// that names the problem and where it lies but quotes no part of the string,
// and libpq messages pass through Scrub() before they are shown.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrel_encrypted_index::internal::backing_store {

class PgConninfo {
 public:
  // Reads the string with libpq (PQconninfoParse). A string libpq refuses:
  // std::invalid_argument "Invalid PostgreSQL connection string: " + the
  // problem + where (a keyword libpq knows, or the part of a URI).
  static PgConninfo Parse(const std::string& text);

  // "host=H port=P dbname=D user=U" for those of the four that are given
  // (libpq's defaults fill in the others); "no options" when none is.
  std::string Describe() const;

  // connect_timeout from the string, when it gives a positive number of
  // seconds (libpq counts fewer than 2 as 2).
  std::optional<std::chrono::milliseconds> ConnectTimeout() const;

  // `message`, or a text saying it was withheld when it holds the value of
  // password or sslpassword.
  std::string Scrub(const std::string& message) const;

  // The given options, for PQconnectStartParams: both arrays end with a null.
  const std::vector<const char*>& keywords() const { return keyword_ptrs_; }
  const std::vector<const char*>& values() const { return value_ptrs_; }

  PgConninfo(const PgConninfo& other) : PgConninfo(other.options_) {}
  PgConninfo& operator=(const PgConninfo&) = delete;

 private:
  using Options = std::vector<std::pair<std::string, std::string>>;
  explicit PgConninfo(Options options);
  const std::string* Find(const char* keyword) const;

  Options options_;
  std::vector<const char*> keyword_ptrs_;
  std::vector<const char*> value_ptrs_;
};

// Where a location's connection string leads, for log lines: Describe() of
// the parsed string, or "an unreadable connection string (<problem>)".
std::string PostgresLocationText(const std::string& connection_string);

// Where in `text` libpq's parse failed, for the refusal of PgConninfo::Parse:
// "<problem> in/after <place>", no part of the text quoted. `libpq_message`
// only tells the kind of problem.
std::string DescribeConninfoProblem(const std::string& text, const std::string& libpq_message);

}  // namespace tavrel_encrypted_index::internal::backing_store
