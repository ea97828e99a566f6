#include "platform/launch/split_args.h"

#include <cstddef>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitArgumentText(const std::string& text) {
  std::vector<std::string> arguments;
  std::string current;
  // An argument can be empty ("" alone), so whether one has begun is kept
  // apart from what it holds so far.
  bool started = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsBlank(c) && !quoted) {
      if (started) arguments.push_back(current);
      current.clear();
      started = false;
      ++i;
    } else if (c == '\\') {
      std::size_t run_end = text.find_first_not_of('\\', i);
      if (run_end == std::string::npos) run_end = text.size();
      std::size_t run = run_end - i;
      started = true;
      if (run_end < text.size() && text[run_end] == '"') {
        // Before a quote, each pair stands for one backslash; a backslash
        // left over takes the quote as a character.
        current.append(run / 2, '\\');
        if (run % 2 == 1)
          current.push_back('"');
        else
          quoted = !quoted;
        i = run_end + 1;
      } else {
        current.append(run, '\\');
        i = run_end;
      }
    } else if (c == '"') {
      quoted = !quoted;
      started = true;
      ++i;
    } else {
      current.push_back(c);
      started = true;
      ++i;
    }
  }
  if (started) arguments.push_back(current);
  return arguments;
}
