// How a window ends: a program that ends by itself leaves its last words
// and one line that says how it ended in its window until the run ends, and
// at the end the window goes by its identity, whatever runs in it by then.
// Each test starts a private tmux or screen server and ends it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/window_harness.h"

namespace {

class WindowEnd : public InTmux {};
INSTANTIATE_TEST_SUITE_P(Only, WindowEnd, testing::Values(User::kOwn), NameOf);

// A program that ends by itself leaves its window until the run ends, with
// its last words and a line that says how it ended; then the window goes.
TEST_P(WindowEnd, LastWordsStayUntilTheRunEnds) {
  struct Case {
    const char* child;
    const char* end_line;
  } cases[] = {
      {"echo last words; echo to stderr >&2; exit 3",
       "[keldrune: the program exited with status 3]"},
      {"echo last words; echo to stderr >&2; kill -KILL $$",
       "[keldrune: the program was ended by signal 9 (SIGKILL)]"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    tmux_.reset(new Tmux(uid_, *dir_, "tmux" + std::to_string(++row)));
    unlink((*dir_ / "status").c_str());
    WriteFile(*dir_ / "child.sh", c.child);
    Run("-s5");
    ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000)) << ReadFile(*dir_ / "err");
    std::string shown;
    for (int64_t deadline = NowMs() + 10000;
         shown.find(c.end_line) == std::string::npos && NowMs() < deadline;
         usleep(50000))
      shown = tmux_->Client({"capture-pane", "-p", "-t", "t:1"});
    EXPECT_NE(shown.find("last words\nto stderr\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(c.end_line), std::string::npos) << shown;
    EXPECT_EQ(ReadFile(*dir_ / "status"), "");  // the run goes on meanwhile
    EXPECT_EQ(tmux_->Windows().size(), 2u);
    EXPECT_EQ(Status(), "0\n");
    EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
    EXPECT_EQ(ReadFile(*dir_ / "err"), "");
  }
}

// A program that puts another process in its own window, outside its tree,
// does not leave the window behind: it goes by its identity.
TEST_P(WindowEnd, RespawnedWindowGoesAtTheEnd) {
  WriteFile(*dir_ / "child.sh",
            "exec tmux respawn-pane -k -t \"$TMUX_PANE\" sleep 600\n");
  Run("-s4");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000)) << ReadFile(*dir_ / "err");
  // Its index too: tmux takes a target that is gone for the current window.
  const std::string kRespawned = "1 sleep ";
  std::string pane;
  for (int64_t deadline = NowMs() + 10000;
       pane.compare(0, kRespawned.size(), kRespawned) != 0 &&
       NowMs() < deadline;
       usleep(50000))
    pane = tmux_->PaneOf("t:1",
                         "#{window_index} #{pane_current_command} #{pane_pid}");
  ASSERT_EQ(pane.compare(0, kRespawned.size(), kRespawned), 0) << pane;
  int sleeper = OpenPidfd(std::stoi(pane.substr(kRespawned.size())));
  ASSERT_GE(sleeper, 0);
  EXPECT_EQ(Status(), "0\n");
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
  EXPECT_TRUE(EndsWithin(sleeper, 5000));  // the server ended it
  close(sleeper);
}

// GNU screen: the program's last words and its end line stay in its
// window until the run ends, and then the window goes by its number.
TEST(WindowEndInScreen, LastWordsStayUntilTheRunEnds) {
  if (!HaveProgram("screen"))
    GTEST_SKIP() << "needs GNU screen, which is not on the PATH";
  RunDirectory dir(geteuid());
  ASSERT_EQ(dir.error(), "");
  WriteFile(dir / "child.sh", "echo last words; exit 3\n");
  WriteFile(dir / "pane.sh",
            PaneScript(dir, kProgram, "",
                       {"/bin/sh", "-s5", "-a" + (dir / "child.sh")}, ""));
  Screen screen(dir);
  screen.Start(dir / "pane.sh");

  const std::string kEndLine = "[keldrune: the program exited with status 3]";
  std::string shown;
  for (int64_t deadline = NowMs() + 10000;
       shown.find(kEndLine) == std::string::npos && NowMs() < deadline;
       usleep(50000)) {
    screen.Client({"-p", "1", "-X", "hardcopy", dir / "hardcopy"});
    shown = ReadFile(dir / "hardcopy");
  }
  std::string during = screen.Client({"-Q", "windows"});
  std::string status_during = ReadFile(dir / "status");
  std::string status = AwaitLine(dir / "status", 20000);
  std::string after;
  for (int64_t deadline = NowMs() + 5000;
       (after = screen.Client({"-Q", "windows"})).find("1 ") !=
           std::string::npos &&
       NowMs() < deadline;
       usleep(50000)) {
  }

  EXPECT_NE(shown.find("last words\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(kEndLine), std::string::npos) << shown;
  EXPECT_NE(during.find("1 KELDRUNE of Process"), std::string::npos) << during;
  EXPECT_EQ(status_during, "");  // the run goes on meanwhile
  EXPECT_EQ(status, "0\n");
  EXPECT_EQ(after.find("1 "), std::string::npos) << after;
  EXPECT_EQ(ReadFile(dir / "err"), "");
}

}  // namespace
