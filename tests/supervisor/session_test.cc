#include "session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_platform.h"

namespace {

class StartChildSessionTest : public testing::Test {
 protected:
  void SetUp() override { ResetFake(); }

  // Starts `program` with the given text and counts; returns what it printed.
  std::string Start(const char* program, const char* text, int32_t d, int32_t h,
                    int32_t m, int32_t s) {
    request_ = RunRequest{};
    std::strcpy(request_.program_name, program);
    std::strcpy(request_.argument_text, text);
    request_.days = d;
    request_.hours = h;
    request_.minutes = m;
    request_.seconds = s;
    testing::internal::CaptureStdout();
    started_ = StartChildSession(request_, "kel", &session_, &status_);
    return testing::internal::GetCapturedStdout();
  }

  RunRequest request_;
  ChildSession session_;
  int status_ = -1;
  bool started_ = false;
};

std::string Banner(const std::string& name, const std::string& text,
                   const std::string& counts) {
  return "\nBeginning run of kel.\n"
         "Program to be run:  '" +
         name +
         "'.\n"
         "Argument list:      '" +
         text +
         "'.\n"
         "Allowable run time:\n" +
         counts +
         "To see the program running, press Ctrl-Esc and choose the task "
         "entitled\n"
         "  'KELDRUNE of Process -- " +
         name +
         "'.\n"
         "To leave the child process running indefinitely, press Esc key.\n";
}

TEST_F(StartChildSessionTest, PrintsTheBannerAndStarts) {
  std::string out = Start("doit", "c: d:", 0, 2, 13, 49);
  ASSERT_TRUE(started_);
  EXPECT_EQ(out, Banner("doit", "c: d:",
                        "  0 days,\n  2 hours,\n  13 minutes, and\n"
                        "  49 seconds.\n"));
  EXPECT_STREQ(session_.title, "KELDRUNE of Process -- doit");
  EXPECT_EQ(session_.session_id, g_fake.session_id);
  EXPECT_EQ(session_.process_id, g_fake.process_id);
  EXPECT_EQ(g_fake.Count(FakeCall::kStart), 1);
}

TEST_F(StartChildSessionTest, BannerShowsCountsAsTyped) {
  // Negative counts keep their sign and nothing is normalised; an empty
  // argument text shows as ''.
  std::string out = Start("p", "", -1, 1, -30, 90);
  EXPECT_EQ(out, Banner("p", "",
                        "  -1 days,\n  1 hours,\n  -30 minutes, and\n"
                        "  90 seconds.\n"));
}

TEST_F(StartChildSessionTest, FillsStartData) {
  Start("", "/c doit.cmd args", 0, 0, 10, 0);
  const STARTDATA& sd = g_fake.start_data;
  EXPECT_EQ(sd.Length, 60);
  EXPECT_EQ(sd.Related, 1);
  EXPECT_EQ(sd.FgBg, 1);
  EXPECT_EQ(sd.TraceOpt, 0);
  EXPECT_EQ(g_fake.title, "KELDRUNE of Process -- ");
  // An empty program name is passed as empty text, not as no text.
  EXPECT_NE(sd.PgmName, nullptr);
  EXPECT_EQ(g_fake.name, "");
  EXPECT_EQ(g_fake.inputs, "/c doit.cmd args");
  EXPECT_EQ(sd.TermQ, nullptr);
  EXPECT_EQ(sd.Environment, nullptr);
  EXPECT_EQ(sd.InheritOpt, 0);
  EXPECT_EQ(sd.SessionType, 0);
  EXPECT_EQ(sd.IconFile, nullptr);
  EXPECT_EQ(sd.PgmHandle, 0u);
  EXPECT_EQ(sd.PgmControl, 2);
  EXPECT_EQ(sd.InitXPos, 30);
  EXPECT_EQ(sd.InitYPos, 40);
  EXPECT_EQ(sd.InitXSize, 200);
  EXPECT_EQ(sd.InitYSize, 140);
  EXPECT_EQ(sd.Reserved, 0);
  EXPECT_NE(sd.ObjectBuffer, nullptr);
  EXPECT_EQ(sd.ObjectBuffLen, 100u);
}

TEST_F(StartChildSessionTest, LongestTitleFits) {
  std::string name(127, 'n');
  Start(name.c_str(), "", 0, 0, 0, 0);
  EXPECT_EQ(std::string(session_.title), "KELDRUNE of Process -- " + name);
}

TEST_F(StartChildSessionTest, FailedStartPrintsTheCodeWithoutLineFeed) {
  struct {
    APIRET code;
    const char* shown;
  } const cases[] = {{2, "2"}, {193, "193"}, {0xFFFFFFFFu, "-1"}};
  for (const auto& c : cases) {
    ResetFake();
    g_fake.start_result = c.code;
    std::string out = Start("nothere", "", 0, 0, 0, 1);
    EXPECT_FALSE(started_);
    EXPECT_EQ(status_, 3);
    EXPECT_EQ(out, Banner("nothere", "",
                          "  0 days,\n  0 hours,\n  0 minutes, and\n"
                          "  1 seconds.\n") +
                       "DosStartSession error: return code = " + c.shown);
  }
}

}  // namespace
