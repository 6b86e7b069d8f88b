// Kept out of the header: <regex> is slow to compile, and most test files
// include the capture.
#include "testing/log_capture.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

namespace tavrel::testing {

std::vector<LogLine> LogCapture::Lines() const {
  std::ifstream in(path_);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  // A header is a bracketed timestamp and level at the start of the file or right after a newline,
  // which the match then includes.
  static const std::regex head(R"((^|\n)\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|WARNING|ERROR|CRITICAL)\] )");
  std::vector<LogLine> lines;
  std::sregex_iterator it(text.begin(), text.end(), head), end;
  std::vector<std::pair<size_t, std::string>> starts;  // message start, level
  std::vector<size_t> heads;
  for (; it != end; ++it) {
    heads.push_back(static_cast<size_t>(it->position(0)));
    starts.emplace_back(static_cast<size_t>(it->position(0) + it->length(0)), (*it)[2].str());
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    // A message runs up to the next header's match, so its own inner newlines stay but the newline
    // before that header is left out.
    size_t stop = i + 1 < starts.size() ? heads[i + 1] : text.size();
    std::string message = text.substr(starts[i].first, stop - starts[i].first);
    // Only the last message can still end with the file's closing newline.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    lines.push_back({starts[i].second, message});
  }
  return lines;
}

}  // namespace tavrel::testing
