/*
 * Checks how a command line becomes a RunRequest, or else the usage text and an exit status. Parse
 * runs the parser on a made-up argument vector with stdout captured, and two tables feed it: one
 * of command lines that are accepted, compared field by field, and one of those that end in the
 * usage text. The remaining tests take the longest option, the layout of the usage text itself,
 * and an argument vector without even a program name.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "texts.h"

namespace {

// What one parser call left behind. The request is compared only when parsed is true, the status
// only when it is false, and output holds whatever went to stdout in either case.
struct Outcome {
  bool parsed;
  int status;  // when not parsed
  RunRequest request;
  std::string output;
};

// Parses the command line "k" followed by `arguments`.
Outcome Parse(std::vector<std::string> arguments) {
  // Inserted before the pointers are taken, because growing the vector can move its strings and
  // leave earlier pointers dangling. The vector is Parse's own copy, so the parser gets writable
  // text and the tables stay unchanged.
  arguments.insert(arguments.begin(), "k");
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Outcome out = {};
  testing::internal::CaptureStdout();
  // The count comes from arguments, not argv, so it leaves out the closing null pointer: with no
  // arguments given it is 1, for "k" alone.
  out.parsed = ParseCommandLine(static_cast<int>(arguments.size()), argv.data(),
                                &out.request, &out.status);
  out.output = testing::internal::GetCapturedStdout();
  return out;
}

// The four counts as the request holds them.
struct Counts {
  // Signed and kept as typed, with no carrying between units: -m90 stays 90 minutes rather than 1
  // hour 30.
  int32_t days, hours, minutes, seconds;
};

// Command lines that give a request.
struct RequestCase {
  const char* why;
  std::vector<std::string> args;  // after the program's own name
  std::string program;
  std::string text;
  Counts counts;
  // The four counts summed: 2 h 13 min 49 s is 7200 + 780 + 49 = 8029 seconds, so 8029000. It
  // needs 64 bits, since thirty days already make 2592000000.
  int64_t allowance;  // milliseconds
};

// The widest counts: every day of a 32-bit count, less every second of one.
const int64_t kWidestAllowance =
    int64_t{INT32_MAX} * 86400000 + int64_t{INT32_MIN} * 1000;

// The longest program name and argument text a request holds.
const std::string kLongestName(127, 'p');
// With "-a" in front this is an option of 129 characters, well under the option limit of 255, so
// it is the limit on the text that is tested here. kUsages has the same option with 128
// characters, which is refused.
const std::string kLongestText(127, 'a');

// clang-format off
const RequestCase kRequests[] = {
    {"the usage text's example", {"doit", "-h2", "-m13", "-s49", "-ac: d:"}, "doit", "c: d:", {0, 2, 13, 49}, 8029000},
    {"no option: nothing to wait", {"doit"}, "doit", "", {0, 0, 0, 0}, 0},
    {"-? as argument 1 is a program name", {"-?"}, "-?", "", {0, 0, 0, 0}, 0},
    {"the program name may be empty", {"", "-a/c doit.cmd args", "-m10"}, "", "/c doit.cmd args", {0, 0, 10, 0}, 600000},
    {"either prefix, either case", {"p", "-H2", "/h3", "/M1", "-s1"}, "p", "", {0, 3, 1, 1}, 61000 + 3 * 3600000},
    {"two -a: the second wins", {"p", "-afirst", "/Asecond"}, "p", "second", {0, 0, 0, 0}, 0},
    {"-a alone is empty", {"p", "-ax", "-a"}, "p", "", {0, 0, 0, 0}, 0},
    {"-h is 0, -h2x is 2", {"p", "-h", "-m2x"}, "p", "", {0, 0, 2, 0}, 120000},
    {"-hx2 is 0", {"p", "-hx2"}, "p", "", {0, 0, 0, 0}, 0},
    {"blanks before the value are skipped", {"p", "-h \t\n\v\f\r2"}, "p", "", {0, 2, 0, 0}, 7200000},
    {"a value as a separate argument is ignored", {"p", "-h", "2"}, "p", "", {0, 0, 0, 0}, 0},
    {"a blank at the start of -a's value stays", {"p", "-a c: d:"}, "p", " c: d:", {0, 0, 0, 0}, 0},
    {"negative counts subtract", {"p", "-m-30", "-h1"}, "p", "", {0, 1, -30, 0}, 1800000},
    {"-m90 is not normalised", {"p", "-m90"}, "p", "", {0, 0, 90, 0}, 5400000},
    {"one sign only", {"p", "-s+5", "-m--5", "-h+-1"}, "p", "", {0, 0, 0, 5}, 5000},
    {"largest whole-second allowance", {"p", "-d24", "-h20", "-m31", "-s23"}, "p", "", {24, 20, 31, 23}, 2147483000},
    {"thirty days stay thirty days", {"p", "-d30"}, "p", "", {30, 0, 0, 0}, 2592000000},
    {"the widest counts fit the allowance", {"p", "-d2147483647", "-s-2147483648"}, "p", "", {INT32_MAX, 0, 0, INT32_MIN}, kWidestAllowance},
    {"non-option arguments are ignored", {"p", "junk", "-s2", "x y"}, "p", "", {0, 0, 0, 2}, 2000},
    {"an ignored argument may be very long", {"p", std::string(5000, 'x'), "-s1"}, "p", "", {0, 0, 0, 1}, 1000},
    {"longest program name and argument text", {kLongestName, "-a" + kLongestText}, kLongestName, kLongestText, {0, 0, 0, 0}, 0},
};
// clang-format on

TEST(ParseCommandLine, BuildsTheRequest) {
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(c.why);
    Outcome out = Parse(c.args);
    // Stops the whole test at the first row refused, since the request then holds nothing worth
    // comparing.
    ASSERT_TRUE(out.parsed);
    EXPECT_EQ(out.output, "");
    EXPECT_EQ(out.request.program_name, c.program);
    EXPECT_EQ(out.request.argument_text, c.text);
    EXPECT_EQ(out.request.days, c.counts.days);
    EXPECT_EQ(out.request.hours, c.counts.hours);
    EXPECT_EQ(out.request.minutes, c.counts.minutes);
    EXPECT_EQ(out.request.seconds, c.counts.seconds);
    EXPECT_EQ(out.request.allowance, c.allowance);
  }
}

// Command lines answered with the usage text and an exit status.
struct UsageCase {
  const char* why;
  std::vector<std::string> args;  // after the program's own name
  // 0 when help was asked for, 1 when the command line is refused; the first option that ends the
  // parse decides.
  int status;
};

// clang-format off
const UsageCase kUsages[] = {
    {"no program name", {}, 1},
    {"help", {"p", "-?"}, 0},
    {"help with the other prefix", {"p", "/?"}, 0},
    {"an unknown letter", {"p", "-x"}, 1},
    {"a bare dash", {"p", "-"}, 1},
    {"a bare slash", {"p", "/"}, 1},
    {"an unknown letter after valid options", {"p", "-s5", "-x"}, 1},
    {"help first ends the run before the bad letter", {"p", "-?", "-x"}, 0},
    {"the bad letter first ends the run before help", {"p", "-x", "-?"}, 1},
    {"-h then -2: -2 is an option with the letter 2", {"p", "-h", "-2"}, 1},
    {"a letter above 127 does not fold", {"p", "-\xe1"}, 1},
    // Refused rather than wrapped or cut.
    {"a count beyond 32 bits", {"p", "-s2147483648"}, 1},
    {"a negative count beyond 32 bits", {"p", "-s-2147483649"}, 1},
    {"a count with very many digits", {"p", "-d" + std::string(40, '9')}, 1},
    {"a program name over 127", {std::string(128, 'p')}, 1},
    {"an argument text over 127", {"p", "-a" + std::string(128, 'a')}, 1},
    {"an option over 255", {"p", "-s" + std::string(254, '0')}, 1},
    {"an argument text of 100,000", {"p", "-a" + std::string(100000, 'a')}, 1},
};
// clang-format on

TEST(ParseCommandLine, AnswersWithTheUsageText) {
  // The reference is the parser's own answer to an empty command line, so the rows show that each
  // refusal prints the same text. Its wording is checked in PrintsTheUsageText. Were it empty, a
  // parser that printed nothing would pass, hence the check that follows.
  std::string usage = Parse({}).output;
  ASSERT_NE(usage, "");
  for (const UsageCase& c : kUsages) {
    SCOPED_TRACE(c.why);
    Outcome out = Parse(c.args);
    EXPECT_FALSE(out.parsed);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.output, usage);
  }
}

// The upper edge of the option length; kUsages has the 256-character option that is refused. The
// only nonzero digit comes last, so a value cut short would read as 0 instead of 7, and the zeros
// before it must not count as overflow.
TEST(ParseCommandLine, LongestOptionIsTaken) {
  // 255 characters: the prefix, the letter and 253 digits of zeros then 7.
  Outcome out = Parse({"p", "-s" + std::string(252, '0') + "7"});
  ASSERT_TRUE(out.parsed);
  EXPECT_EQ(out.request.seconds, 7);
}

TEST(PrintUsage, PrintsTheUsageText) {
  testing::internal::CaptureStdout();
  PrintUsage("kel");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string tail = UsageText("kel");
  // Takes the first line with its line feed. If there is none, npos + 1 wraps to 0 and the empty
  // result fails the comparison.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), kUsageTitle);
  // Must hold before the subtraction below: the sizes are unsigned, so a shorter output would wrap
  // to a huge position and substr would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // Exactly two lines stand before the usage proper.
  EXPECT_EQ(std::count(out.begin(), out.end() - tail.size(), '\n'), 2);
}

// An argument count of 0 is possible, and then argv[0] is null and gives no name to print.
TEST(PrintUsage, EmptyArgumentVector) {
  char* argv[] = {nullptr};
  RunRequest request;
  // Starts at a value the parser isn't expected to give, so the 1 checked below must have been
  // written by the call.
  int status = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ParseCommandLine(0, argv, &request, &status));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  // With no name to take from argv, the usage text falls back to "keldrune".
  EXPECT_NE(out.find("  keldrune progname"), std::string::npos);
}

}  // namespace
