#include "command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Outcome {
  bool parsed;
  int status;  // when not parsed
  RunRequest request;
  std::string output;
};

Outcome Parse(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Outcome out = {};
  testing::internal::CaptureStdout();
  out.parsed = ParseCommandLine(static_cast<int>(arguments.size()), argv.data(),
                                &out.request, &out.status);
  out.output = testing::internal::GetCapturedStdout();
  return out;
}

// Command lines that give a request.
struct RequestCase {
  const char* why;
  std::vector<std::string> argv;
  const char* program;
  const char* text;
  int32_t days, hours, minutes, seconds;
  int64_t allowance;
};

const RequestCase kRequests[] = {
    {"the usage text's example",
     {"k", "doit", "-h2", "-m13", "-s49", "-ac: d:"},
     "doit",
     "c: d:",
     0,
     2,
     13,
     49,
     8029000},
    {"no option: nothing to wait", {"k", "doit"}, "doit", "", 0, 0, 0, 0, 0},
    {"-? as argument 1 is a program name",
     {"k", "-?"},
     "-?",
     "",
     0,
     0,
     0,
     0,
     0},
    {"the program name may be empty",
     {"k", "", "-a/c doit.cmd args", "-m10"},
     "",
     "/c doit.cmd args",
     0,
     0,
     10,
     0,
     600000},
    {"either prefix, either case",
     {"k", "p", "-H2", "/h3", "/M1", "-s1"},
     "p",
     "",
     0,
     3,
     1,
     1,
     61000 + 3 * 3600000},
    {"two -a: the second wins",
     {"k", "p", "-afirst", "/Asecond"},
     "p",
     "second",
     0,
     0,
     0,
     0,
     0},
    {"-a alone is empty", {"k", "p", "-ax", "-a"}, "p", "", 0, 0, 0, 0, 0},
    {"-h is 0, -h2x is 2",
     {"k", "p", "-h", "-m2x"},
     "p",
     "",
     0,
     0,
     2,
     0,
     120000},
    {"-hx2 is 0", {"k", "p", "-hx2"}, "p", "", 0, 0, 0, 0, 0},
    {"blanks before the value are skipped",
     {"k", "p", "-h \t\n\v\f\r2"},
     "p",
     "",
     0,
     2,
     0,
     0,
     7200000},
    {"a value as a separate argument is ignored",
     {"k", "p", "-h", "2"},
     "p",
     "",
     0,
     0,
     0,
     0,
     0},
    {"a blank at the start of -a's value stays",
     {"k", "p", "-a c: d:"},
     "p",
     " c: d:",
     0,
     0,
     0,
     0,
     0},
    {"negative counts subtract",
     {"k", "p", "-m-30", "-h1"},
     "p",
     "",
     0,
     1,
     -30,
     0,
     1800000},
    {"-m90 is not normalised",
     {"k", "p", "-m90"},
     "p",
     "",
     0,
     0,
     90,
     0,
     5400000},
    {"one sign only",
     {"k", "p", "-s+5", "-m--5", "-h+-1"},
     "p",
     "",
     0,
     0,
     0,
     5,
     5000},
    {"largest whole-second allowance",
     {"k", "p", "-d24", "-h20", "-m31", "-s23"},
     "p",
     "",
     24,
     20,
     31,
     23,
     2147483000},
    {"thirty days stay thirty days",
     {"k", "p", "-d30"},
     "p",
     "",
     30,
     0,
     0,
     0,
     2592000000},
    {"the widest counts fit the allowance",
     {"k", "p", "-d2147483647", "-s-2147483648"},
     "p",
     "",
     2147483647,
     0,
     0,
     INT32_MIN,
     int64_t{2147483647} * 86400000 - int64_t{2147483648} * 1000},
    {"non-option arguments are ignored",
     {"k", "p", "junk", "-s2", "x y"},
     "p",
     "",
     0,
     0,
     0,
     2,
     2000},
    {"an ignored argument may be very long",
     {"k", "p", std::string(5000, 'x'), "-s1"},
     "p",
     "",
     0,
     0,
     0,
     1,
     1000},
    {"longest program name and argument text",
     {"k", std::string(127, 'p'), "-a" + std::string(127, 'a')},
     "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"
     "pp"
     "pppppppppppppppppppppppppppppppppppppppppppppppppppp",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     0,
     0,
     0,
     0,
     0},
};

TEST(ParseCommandLine, BuildsTheRequest) {
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(c.why);
    Outcome out = Parse(c.argv);
    ASSERT_TRUE(out.parsed);
    EXPECT_EQ(out.output, "");
    EXPECT_STREQ(out.request.program_name, c.program);
    EXPECT_STREQ(out.request.argument_text, c.text);
    EXPECT_EQ(out.request.days, c.days);
    EXPECT_EQ(out.request.hours, c.hours);
    EXPECT_EQ(out.request.minutes, c.minutes);
    EXPECT_EQ(out.request.seconds, c.seconds);
    EXPECT_EQ(out.request.allowance, c.allowance);
  }
}

// Command lines answered with the usage text and an exit status.
struct UsageCase {
  const char* why;
  std::vector<std::string> argv;
  int status;
};

const UsageCase kUsages[] = {
    {"no program name", {"k"}, 1},
    {"help", {"k", "p", "-?"}, 0},
    {"help with the other prefix", {"k", "p", "/?"}, 0},
    {"an unknown letter", {"k", "p", "-x"}, 1},
    {"a bare dash", {"k", "p", "-"}, 1},
    {"a bare slash", {"k", "p", "/"}, 1},
    {"an unknown letter after valid options", {"k", "p", "-s5", "-x"}, 1},
    {"help first ends the run before the bad letter",
     {"k", "p", "-?", "-x"},
     0},
    {"the bad letter first ends the run before help",
     {"k", "p", "-x", "-?"},
     1},
    {"-h then -2: -2 is an option with the letter 2",
     {"k", "p", "-h", "-2"},
     1},
    {"a letter above 127 does not fold", {"k", "p", "-\xe1"}, 1},
    // Refused rather than wrapped or cut.
    {"a count beyond 32 bits", {"k", "p", "-s2147483648"}, 1},
    {"a negative count beyond 32 bits", {"k", "p", "-s-2147483649"}, 1},
    {"a count with very many digits",
     {"k", "p", "-d" + std::string(40, '9')},
     1},
    {"a program name over 127", {"k", std::string(128, 'p')}, 1},
    {"an argument text over 127", {"k", "p", "-a" + std::string(128, 'a')}, 1},
    {"an option over 255", {"k", "p", "-s" + std::string(254, '0')}, 1},
    {"an argument text of 100,000",
     {"k", "p", "-a" + std::string(100000, 'a')},
     1},
};

TEST(ParseCommandLine, AnswersWithTheUsageText) {
  std::string usage = Parse({"k"}).output;
  ASSERT_NE(usage, "");
  for (const UsageCase& c : kUsages) {
    SCOPED_TRACE(c.why);
    Outcome out = Parse(c.argv);
    EXPECT_FALSE(out.parsed);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.output, usage);
  }
}

TEST(ParseCommandLine, LongestOptionIsTaken) {
  // 255 characters: the prefix, the letter and 253 digits of zeros then 7.
  Outcome out = Parse({"k", "p", "-s" + std::string(252, '0') + "7"});
  ASSERT_TRUE(out.parsed);
  EXPECT_EQ(out.request.seconds, 7);
}

TEST(PrintUsage, PrintsTheUsageText) {
  testing::internal::CaptureStdout();
  PrintUsage("kel");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string tail =
      "Usage:\n"
      "  kel progname -d[days] -h[hours] -m[minutes] -s[seconds] "
      "-a[Arguments]\n"
      "\n"
      "Example:\n"
      "  kel doit -h2 -m13 -s49 -a\"c: d:\"\n"
      "    will run the MSDOS program doit with arguments c: d:\n"
      "      for 2 hours, 13 minutes, 49 seconds.\n"
      "\n"
      "Note: To execute an OS/2 file, use a program name of \"\"\n"
      "  and put \"/c progname args\" for arguments, as in\n"
      "    kel \"\" -m10 -a\"/c doit.cmd args\"\n";
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "KELDRUNE: DOS on OS/2 timed task run/terminate program\n");
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // Exactly two lines stand before the usage proper.
  EXPECT_EQ(std::count(out.begin(), out.end() - tail.size(), '\n'), 2);
}

TEST(PrintUsage, EmptyArgumentVector) {
  char* argv[] = {nullptr};
  RunRequest request;
  int status = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ParseCommandLine(0, argv, &request, &status));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("  keldrune progname"), std::string::npos);
}

}  // namespace
