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

// The start is handed what the user asked for: the program's name and its
// argument text as typed, and the title that the banner tells the user to
// look for, which the program's window bears.
TEST_F(StartChildSessionTest, HandsTheStartWhatTheUserAskedFor) {
  struct {
    const char* program;
    const char* text;
  } const cases[] = {
      // An empty program name runs the command processor: it must arrive as
      // empty text, not as no text, which the launch refuses.
      {"", "/c doit.cmd args"},
      {"doit", "c: d:"},
      {"./a.out", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ResetFake();
    std::string out = Start(c.program, c.text, 0, 0, 10, 0);
    ASSERT_TRUE(started_);
    EXPECT_EQ(g_fake.name, c.program);
    EXPECT_EQ(g_fake.inputs, c.text);
    EXPECT_EQ(g_fake.title, Title(c.program));
    EXPECT_NE(out.find("  '" + g_fake.title + "'.\n"), std::string::npos)
        << out;
    EXPECT_EQ(g_fake.Count(FakeCall::kStart), 1);
  }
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
