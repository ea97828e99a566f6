// KELDRUNE_WINDOW, word by word.
#include "platform/window/choice.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Also the table KindNamed searches, so a kind left out here could be neither named nor refused by
// the user.
const WindowKind kUsualOrder[] = {WindowKind::kMultiplexer,
                                  WindowKind::kConsole, WindowKind::kDesktop,
                                  WindowKind::kDetached};

// Leaves *kind unset when no name matches, so callers read it only after true.
bool KindNamed(const std::string& word, WindowKind* kind) {
  for (WindowKind k : kUsualOrder) {
    if (word == WindowKindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// A repeated kind keeps its first place: "desktop,console,desktop" tries desktop, then console.
void AddOnce(std::vector<WindowKind>* kinds, WindowKind kind) {
  if (std::find(kinds->begin(), kinds->end(), kind) == kinds->end())
    kinds->push_back(kind);
}

}  // namespace

const char* WindowKindName(WindowKind kind) {
  switch (kind) {
    case WindowKind::kMultiplexer:
      return "multiplexer";
    case WindowKind::kConsole:
      return "console";
    case WindowKind::kDesktop:
      return "desktop";
    case WindowKind::kDetached:
      return "detached";
  }
  return "";
}

WindowChoice ParseWindowChoice(const char* value) {
  WindowChoice choice;
  std::vector<WindowKind> named, refused;
  std::string text = value != nullptr ? value : "";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(", \t", start);
    // The last word has no separator after it; start then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    // Separators in a row, as in "console, desktop", give an empty word between them, which would
    // otherwise land in `unknown`.
    if (word.empty()) continue;
    WindowKind kind;
    if (word == "0")
      choice.never = true;
    else if (word == "1")
      choice.forced = true;
    else if (KindNamed(word, &kind))
      AddOnce(&named, kind);
    else if (word[0] == '-' && KindNamed(word.substr(1), &kind))
      AddOnce(&refused, kind);
    else
      choice.unknown.push_back(word);
  }
  // With no kind named, "-console" alone leaves multiplexer, desktop, detached.
  if (named.empty())
    named.assign(std::begin(kUsualOrder), std::end(kUsualOrder));
  // Refusals apply after the whole value is read, to named kinds too, so word order does not
  // matter: "-console console" leaves `kinds` empty.
  for (WindowKind kind : named)
    if (std::find(refused.begin(), refused.end(), kind) == refused.end())
      choice.kinds.push_back(kind);
  return choice;
}
