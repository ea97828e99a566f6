// Checks the argument-text splitter two ways: against a character-at-a-time
// model of its rules on arbitrary text, and by quoting an arbitrary argument
// vector the way a user would have to and splitting it back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/launch/split_args.h"

namespace {

// The splitter's rules, one character at a time. Backslashes are held back
// until the character after them shows what they mean.
std::vector<std::string> ModelSplit(const std::string& text) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      backslashes++;
      in_argument = true;
      continue;
    }
    if (c == '"') {
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        current.push_back('"');
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      in_argument = true;
      continue;
    }
    current.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_argument) arguments.push_back(current);
      current.clear();
      in_argument = false;
      continue;
    }
    current.push_back(c);
    in_argument = true;
  }
  current.append(backslashes, '\\');
  if (in_argument) arguments.push_back(current);
  return arguments;
}

// Quotes one argument so that the splitter gives it back unchanged: wrapped
// in double quotes, each quote escaped, and every run of backslashes that
// ends at a quote (its own or the closing one) doubled.
std::string Quote(const std::string& argument) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(SplitArgumentText(text) == ModelSplit(text));

  const std::vector<std::string> arguments = SplitOnNul(data, size, size);
  std::string joined;
  for (const std::string& argument : arguments) {
    if (!joined.empty()) joined.push_back(' ');
    joined += Quote(argument);
  }
  FUZZ_CHECK(SplitArgumentText(joined) == arguments);
  return 0;
}
