// KELDRUNE_WINDOW's words: which kinds are tried, in what order, and what is
// left over for the line that says a word means nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window/choice.h"

namespace {

// Joins the kinds with commas in the order the choice holds them, so a single string comparison
// checks both which kinds are present and their order. A choice with no kinds gives "".
std::string Kinds(const WindowChoice& choice) {
  std::string names;
  for (WindowKind kind : choice.kinds)
    names += std::string(names.empty() ? "" : ",") + WindowKindName(kind);
  return names;
}

// Joined by spaces rather than commas, in the order held, so the expected text shows each word as
// typed, its case and leading dash included.
std::string Unknown(const WindowChoice& choice) {
  std::string words;
  for (const std::string& word : choice.unknown)
    words += (words.empty() ? "" : " ") + word;
  return words;
}

// A list of removals starts from the usual kinds, so "-desktop" leaves the other three, while a
// named kind replaces them. Words that mean nothing don't count as a choice: "Desktop,tmux,-x,2"
// keeps the usual four. Removing the last kind leaves none, without falling back to the usual
// ones.
TEST(WindowChoice, WordsGiveKindsInOrder) {
  const std::string kUsual = "multiplexer,console,desktop,detached";
  struct Case {
    const char* value;  // null: unset
    bool never, forced;
    std::string kinds, unknown;
  } cases[] = {
      {nullptr, false, false, kUsual, ""},
      {"", false, false, kUsual, ""},
      {"0", true, false, kUsual, ""},
      {"1", false, true, kUsual, ""},
      {"detached", false, false, "detached", ""},
      {"desktop,console", false, false, "desktop,console", ""},
      {" desktop  console ", false, false, "desktop,console", ""},
      {"console,console", false, false, "console", ""},
      {"-desktop", false, false, "multiplexer,console,detached", ""},
      {"1,detached", false, true, "detached", ""},
      {"detached,-detached", false, false, "", ""},
      {"-multiplexer,-console,-desktop,-detached", false, false, "", ""},
      {"0,desktop", true, false, "desktop", ""},
      {"Desktop,tmux,-x,2", false, false, kUsual, "Desktop tmux -x 2"},
      {"console,typo", false, false, "console", "typo"},
      {",,", false, false, kUsual, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    WindowChoice choice = ParseWindowChoice(c.value);
    EXPECT_EQ(choice.never, c.never);
    EXPECT_EQ(choice.forced, c.forced);
    EXPECT_EQ(Kinds(choice), c.kinds);
    EXPECT_EQ(Unknown(choice), c.unknown);
  }
}

}  // namespace
