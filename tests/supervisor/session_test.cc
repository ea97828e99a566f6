#include "session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_platform.h"
#include "texts.h"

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

TEST_F(StartChildSessionTest, PrintsTheBannerAndStarts) {
  std::string out = Start("doit", "c: d:", 0, 2, 13, 49);
  ASSERT_TRUE(started_);
  EXPECT_EQ(out, Banner("kel", "doit", "c: d:", 0, 2, 13, 49));
  EXPECT_EQ(session_.title, Title("doit"));
  EXPECT_EQ(session_.session_id, g_fake.session_id);
  EXPECT_EQ(session_.process_id, g_fake.process_id);
  EXPECT_EQ(g_fake.Count(FakeCall::kStart), 1);
}

TEST_F(StartChildSessionTest, BannerShowsCountsAsTyped) {
  // Negative counts keep their sign and nothing is normalised; an empty
  // argument text shows as ''.
  std::string out = Start("p", "", -1, 1, -30, 90);
  EXPECT_EQ(out, Banner("kel", "p", "", -1, 1, -30, 90));
}

// The start record is the one an OS/2 program hands DosStartSession. Linux
// reads three of its fields (the program's name, its argument text and the
// title); the others are checked too, with what each asks of a platform that
// reads them, so that the record stays the one such a platform expects.
TEST_F(StartChildSessionTest, FillsStartData) {
  Start("", "/c doit.cmd args", 0, 0, 10, 0);
  const STARTDATA& sd = g_fake.start_data;

  // What Linux reads. An empty program name runs the command processor: it
  // must arrive as empty text, not as no text, which the launch refuses.
  EXPECT_NE(sd.PgmName, nullptr);
  EXPECT_EQ(g_fake.name, "");
  EXPECT_EQ(g_fake.inputs, "/c doit.cmd args");
  // The title names the child's window, and the Esc notice repeats it.
  EXPECT_EQ(g_fake.title, Title(""));

  // 60 bytes: the whole record through ObjectBuffLen, so every field below
  // is read, not only those of a shorter, older record.
  EXPECT_EQ(sd.Length, 60);
  // A child session related to the supervisor's: its process is the one
  // whose tree the supervisor ends at the end of the allowance.
  EXPECT_EQ(sd.Related, 1);
  // Started in the background: keldrune's own console keeps the keyboard,
  // where Esc and Ctrl-C are read.
  EXPECT_EQ(sd.FgBg, 1);
  EXPECT_EQ(sd.TraceOpt, 0);
  // No termination queue: the supervisor is never told that the child ended
  // and watches the whole allowance. No environment block of its own: the
  // child inherits the environment of the system's shell.
  EXPECT_EQ(sd.TermQ, nullptr);
  EXPECT_EQ(sd.Environment, nullptr);
  EXPECT_EQ(sd.InheritOpt, 0);
  // The session's type follows from the program, with no icon and no entry
  // of the program list.
  EXPECT_EQ(sd.SessionType, 0);
  EXPECT_EQ(sd.IconFile, nullptr);
  EXPECT_EQ(sd.PgmHandle, 0u);
  // A windowed session starts maximised, at this place and size.
  EXPECT_EQ(sd.PgmControl, 2);
  EXPECT_EQ(sd.InitXPos, 30);
  EXPECT_EQ(sd.InitYPos, 40);
  EXPECT_EQ(sd.InitXSize, 200);
  EXPECT_EQ(sd.InitYSize, 140);
  EXPECT_EQ(sd.Reserved, 0);
  // Room for the name of whatever made a start fail: the buffer must be
  // there and its size true, or the start would write past it.
  EXPECT_NE(sd.ObjectBuffer, nullptr);
  EXPECT_EQ(sd.ObjectBuffLen, 100u);
}

TEST_F(StartChildSessionTest, LongestTitleFits) {
  std::string name(127, 'n');
  Start(name.c_str(), "", 0, 0, 0, 0);
  EXPECT_EQ(session_.title, Title(name));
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
    EXPECT_EQ(out,
              Banner("kel", "nothere", "", 0, 0, 0, 1) + StartError(c.shown));
  }
}

}  // namespace
