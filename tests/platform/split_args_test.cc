#include "platform/launch/split_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> arguments;
};

// Each row is there for the rule named in its comment.
const SplitCase kCases[] = {
    // Nothing to split gives no argument at all, not one empty one.
    {"", {}},
    // Blanks alone separate nothing.
    {" \t  ", {}},
    // A run of spaces and tabs is one separator; leading and trailing
    // blanks give no argument.
    {" \ta  \t\tb\t ", {"a", "b"}},
    // Only space and tab separate: newline and other bytes are kept.
    {"a\nb,c;d", {"a\nb,c;d"}},
    // "" alone is an empty argument.
    {"\"\"", {""}},
    // "" between arguments keeps its place.
    {"a \"\" b", {"a", "", "b"}},
    // Two "" give two empty arguments.
    {"\"\" \"\"", {"", ""}},
    // Quoted and unquoted pieces join into one argument.
    {"a\"b c\"d", {"ab cd"}},
    {"-a\"c: d:\"", {"-ac: d:"}},
    // Tabs inside quotes belong to the argument.
    {"\"a\t b\"", {"a\t b"}},
    // A quote that is never closed runs to the end of the text.
    {"a \"b c  ", {"a", "b c  "}},
    {"\"", {""}},
    // Two quotes in a row inside quotes close and reopen; they never stand
    // for a quote character.
    {"\"a\"\"b\"", {"ab"}},
    {"\"a \"\" b\"", {"a  b"}},
    // Backslashes not before a quote are ordinary, also at the end.
    {"C:\\dir\\ \\\\server\\share", {"C:\\dir\\", "\\\\server\\share"}},
    {"a\\", {"a\\"}},
    // One backslash before a quote: a quote character, quoting unchanged.
    {"a\\\"b c", {"a\"b", "c"}},
    // Two: one backslash, and the quote opens quoting.
    {"a\\\\\"b c\"", {"a\\b c"}},
    // Three: one backslash and a quote character.
    {"a\\\\\\\"b c", {"a\\\"b", "c"}},
    // Four: two backslashes, and the quote opens quoting.
    {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},
    // A quote character inside quotes through \".
    {"\"say \\\"hi\\\" now\" x", {"say \"hi\" now", "x"}},
    // A backslash pair closing a quoted argument that ends in a backslash.
    {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
    // \" alone is an argument holding a quote character.
    {"\\\"", {"\""}},
    // No wildcard expansion and no other escape character.
    {"*.txt 'a b' ^x", {"*.txt", "'a", "b'", "^x"}},
};

TEST(SplitArgumentText, SplitsByTheTable) {
  for (const SplitCase& c : kCases) {
    EXPECT_EQ(SplitArgumentText(c.text), c.arguments) << "text: " << c.text;
  }
}

}  // namespace
