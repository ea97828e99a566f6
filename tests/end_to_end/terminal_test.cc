// The program on a pseudo-terminal, with a real process tree behind it: the
// keys, the ways out, and the terminal's modes after each.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/run_program.h"
#include "end_to_end/tree_run.h"

namespace {

const char kNotice[] =
    "Session 'KELDRUNE of Process -- ' will run indefinitely.\r\n"
    "  To terminate, press Ctrl-C.\r\n";

TEST_F(TreeRun, AllowanceEndsTheWholeTree) {
  ProgramRun run(Mode::kTerminal, Command("-s3"));
  ASSERT_EQ(FollowTree(), "");
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(TreeEndsWithin(5000));
  ExpectModesBack(run);
}

TEST_F(TreeRun, EscRunsUnlimitedUntilCtrlC) {
  ProgramRun run(Mode::kTerminal, Command("-s2"));
  ASSERT_TRUE(run.ReadUntil("press Esc key.\r\n", 5000));
  // At once: it waits for the first key test.
  run.Type("\x1b");
  ASSERT_EQ(FollowTree(), "");
  ASSERT_TRUE(run.ReadUntil(kNotice, 5000)) << run.output();
  // While unlimited, keys are not echoed and nothing ends the child, not
  // even once the allowance is over: its two slices began before the
  // notice.
  run.Type("x");
  EXPECT_TRUE(run.QuietFor(2500));
  EXPECT_TRUE(TreeAlive());
  termios raw = run.Modes();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(raw.c_lflag & ISIG, 0u);

  run.Type("\x03");
  int status = run.Wait(5000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(TreeEndsWithin(5000));
  ExpectModesBack(run);
}

// The terminal is the program's from its start, not from the first key test
// a slice later: a key typed once the program runs is not echoed, and an
// Esc typed then is read at the first key test, the notice alone following
// the banner.
TEST_F(TreeRun, KeysTypedAtOnceAreNotEchoed) {
  const std::string kBannerEnd = "press Esc key.\r\n";
  const std::string kSleepNotice =
      "\r\nSession 'KELDRUNE of Process -- sleep' will run indefinitely.\r\n"
      "  To terminate, press Ctrl-C.\r\n";
  struct {
    const char* keys;
    const char* allowance;
    std::string after_banner;
  } const cases[] = {
      // One slice: consumed at the one key test, then the kill.
      {"x", "-s1", ""},
      // Read at the first key test, which starts the unlimited run.
      {"\x1b", "-m1", kSleepNotice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.keys)));
    ProgramRun run(Mode::kTerminal, {kProgram, "sleep", c.allowance, "-a99"});
    ASSERT_TRUE(run.ReadUntil(kBannerEnd, 5000)) << run.output();
    // The terminal was taken before the program was started.
    ASSERT_TRUE(run.AwaitChild(kTreeStartMs)) << "the program did not start";
    run.Type(c.keys);
    if (c.after_banner.empty()) {
      int status = run.Wait(10000);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(run.ReadUntil(c.after_banner, 5000)) << run.output();
      run.Signal(SIGTERM);  // ends the child with the program
      int status = run.Wait(10000);
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    const std::string& out = run.output();
    size_t banner_end = out.find(kBannerEnd);
    ASSERT_NE(banner_end, std::string::npos);
    EXPECT_EQ(out.substr(banner_end + kBannerEnd.size()), c.after_banner);
    ExpectModesBack(run);
  }
}

// A child that changes the terminal's modes through the output it inherits
// changes them for the run only: the user's modes are the ones given back.
TEST_F(TreeRun, ModesTheChildSetsAreNotTheOnesGivenBack) {
  ProgramRun run(Mode::kTerminal,
                 {kProgram, "", "-s3", "-a/c stty raw -echo <&1; sleep 99"});
  // Raw modes turn output processing off; the program's own never do.
  int64_t deadline = NowMs() + 5000;
  while ((run.Modes().c_oflag & OPOST) != 0 && NowMs() < deadline)
    usleep(10000);
  ASSERT_EQ(run.Modes().c_oflag & OPOST, 0u) << "the child's stty never ran";
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectModesBack(run);
}

// Ctrl-Z gives the terminal back while the job is stopped; continued in the
// foreground, the program takes it again at once, and the watch goes on to
// its end.
TEST_F(TreeRun, StoppedJobGivesTheTerminalBack) {
  const std::string kBannerEnd = "press Esc key.\r\n";
  ProgramRun run(Mode::kJob, {kProgram, "sleep", "-s3", "-a99"});
  ASSERT_TRUE(run.ReadUntil(kBannerEnd, 5000)) << run.output();
  ASSERT_TRUE(run.WaitForKeyboard(5000));
  // Ctrl-Z typed the moment the terminal is taken again must still find the
  // handler that gives it back.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    run.Type("\x1a");  // Ctrl-Z
    int64_t deadline = NowMs() + 5000;
    while ((run.Modes().c_lflag & ICANON) == 0 && NowMs() < deadline)
      usleep(1000);
    ExpectModesBack(run);
    run.Continue();
    ASSERT_TRUE(run.WaitForKeyboard(5000));
  }
  run.Type("x");
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "128+n: signal n";
  const std::string& out = run.output();
  size_t banner_end = out.find(kBannerEnd);
  ASSERT_NE(banner_end, std::string::npos);
  EXPECT_EQ(out.substr(banner_end + kBannerEnd.size()), "");  // no echo
  ExpectModesBack(run);
}

TEST_F(TreeRun, ArrowKeysDoNotStartTheUnlimitedRun) {
  ProgramRun run(Mode::kTerminal, Command("-s4"));
  ASSERT_TRUE(run.ReadUntil("press Esc key.\r\n", 5000));
  ASSERT_EQ(FollowTree(), "");
  // Up, Left in application mode, Ctrl+Right, F1: none of them is Esc. The
  // first is read alone, at a key test of its own.
  run.Type("\x1b[A");
  ASSERT_TRUE(run.AwaitRead(kTreeStartMs)) << "no key test read the key";
  run.Type("\x1bOD\x1b[1;5C\x1bOP");
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run.output().find("will run indefinitely"), std::string::npos)
      << run.output();
  EXPECT_TRUE(TreeEndsWithin(5000));
  ExpectModesBack(run);
}

TEST_F(TreeRun, BackgroundJobIsNotStoppedAndEndsOnTime) {
  ProgramRun run(Mode::kBackground, Command("-s3"));
  ASSERT_EQ(FollowTree(), "");
  run.Type("\x1b");  // the foreground's key, not the job's
  int64_t start = NowMs();
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "255: stopped; 128+n: signal n";
  EXPECT_LT(NowMs() - start, 10000);
  EXPECT_TRUE(TreeEndsWithin(5000));
  ExpectModesBack(run);
}

}  // namespace
