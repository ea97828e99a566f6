// The program inside tmux and GNU screen, run in a pane as a user runs it.
// Every test starts a private server (its own socket in a temporary
// directory, no configuration file) as the user it tests with, and ends it
// by that socket; no other server is touched. The tests run as the user who
// runs them, and as uid 65534 where that user is root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/window_harness.h"

namespace {

// The window under the title, in the background; the child on its own
// terminal, reading keys typed there; every escaping process ended with
// the tree; the window gone with it. On both ways of ending the tree where
// the tests run as root: the cgroup, and the subreaper of uid 65534.
TEST_P(InTmux, ChildRunsInABackgroundWindowAndEndsWithItsTree) {
  Run("-s4", "READ_KEY=1");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000)) << ReadFile(*dir_ / "err");
  std::vector<std::string> windows = tmux_->Windows();
  EXPECT_EQ(windows[0].substr(0, 4), "0 1 ");  // keldrune's stays current
  EXPECT_EQ(windows[1], "1 0 " + title_);
  tmux_->Client({"send-keys", "-t", "t:1", "typed in the window", "Enter"});

  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  EXPECT_EQ(ReadFile(*dir_ / "key"), "typed in the window\n");
  EXPECT_EQ(ReadFile(*dir_ / "stdin"),
            tmux_->PaneOf("t:1", "#{pane_tty}") + "\n");
  EXPECT_NE(ReadFile(*dir_ / "stdin"),
            tmux_->PaneOf("t:0", "#{pane_tty}") + "\n");
  EXPECT_EQ(ReadFile(*dir_ / "pane"),
            tmux_->PaneOf("t:1", "#{pane_id}") + " \n");

  EXPECT_EQ(Status(), "0\n");
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

INSTANTIATE_TEST_SUITE_P(Users, InTmux,
                         testing::Values(User::kOwn, User::kNobody), NameOf);

class InTmuxOwnUser : public InTmux {};
INSTANTIATE_TEST_SUITE_P(Only, InTmuxOwnUser, testing::Values(User::kOwn),
                         NameOf);

TEST_P(InTmuxOwnUser, StartErrorLeavesNoWindow) {
  Run("-s4", "", "", *dir_ / "missing");
  EXPECT_EQ(Status(), "3\n");
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
  EXPECT_NE(tmux_->Client({"capture-pane", "-p", "-t", "t:0"})
                .find("DosStartSession error: return code = 2"),
            std::string::npos);
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

TEST_P(InTmuxOwnUser, EscKeepsTheWindowAndCtrlCEndsIt) {
  Run("-s2");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000));
  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  tmux_->Client({"send-keys", "-t", "t:0", "Escape"});
  usleep(3500000);  // past the allowance
  EXPECT_NE(tmux_->Client({"capture-pane", "-p", "-t", "t:0"})
                .find("will run indefinitely."),
            std::string::npos);
  EXPECT_EQ(tmux_->Windows().size(), 2u);
  EXPECT_EQ(tree.After(0), 3);

  tmux_->Client({"send-keys", "-t", "t:0", "C-c"});
  EXPECT_EQ(Status(), "130\n");
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
}

TEST_P(InTmuxOwnUser, WindowClosedEarlyLeavesTheWatchToItsEnd) {
  int64_t start = NowMs();
  Run("-s3");
  ASSERT_TRUE(tmux_->AwaitWindowCount(2, 10000));
  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  tmux_->Client({"kill-window", "-t", "t:1"});
  EXPECT_EQ(Status(), "0\n");
  EXPECT_GE(NowMs() - start, 2500);  // three slices of 959 ms
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

// When no window is made, the child runs as it would outside a multiplexer:
// standard input from /dev/null, output with keldrune's. Where one was
// wanted and could not be had, one line says so.
TEST_P(InTmuxOwnUser, WindowOnlyWhenWantedAndPossible) {
  const WindowCase cases[] = {
      {"output redirected", "", ">/dev/null", false, ""},
      {"KELDRUNE_WINDOW=0", "KELDRUNE_WINDOW=0", "", false, ""},
      {"KELDRUNE_WINDOW=1 with output redirected", "KELDRUNE_WINDOW=1",
       ">/dev/null", true, ""},
      // Inside a tmux that gave no window, no session of the same tmux is
      // tried, and on a pane there is no virtual console to take.
      {"tmux missing from PATH", "PATH=/nonexistent", "", false,
       "keldrune: no terminal of its own for the program (tmux window: tmux "
       "is not on the PATH; not on a virtual console; no desktop); it runs "
       "without one\n"},
  };
  for (const WindowCase& c : cases) ExpectRun(c);
}

// As root, inside a server that belongs to someone else.
TEST_P(InTmuxOwnUser, NoWindowInAnotherUsersServer) {
  if (!CanBecomeOtherUsers())
    GTEST_SKIP() << "needs root, to start a tmux server as uid 65534";
  RunDirectory other_dir(kNobody);
  ASSERT_EQ(other_dir.error(), "");
  Tmux other(kNobody, other_dir);
  other.Start({"sleep", "600"}, other_dir / "");
  // Only that kind: root's own tmux would give a detached session.
  ExpectRun({"another user's server",
             "KELDRUNE_WINDOW=multiplexer TMUX=" + other.socket() + ",1,0", "",
             false,
             "keldrune: no terminal of its own for the program (tmux window: "
             "its server belongs to another user); it runs without one\n"});
}

// GNU screen: the window under the title, the child on its terminal, the
// tree ended with the window.
TEST(InScreen, ChildRunsInAWindowOfItsOwn) {
  if (!HaveProgram("screen"))
    GTEST_SKIP() << "needs GNU screen, which is not on the PATH";
  RunDirectory dir(geteuid());
  ASSERT_EQ(dir.error(), "");
  WriteFile(dir / "child.sh", ChildScript(dir));
  // Named so that the title needs escaping on screen's command line, which
  // expands variables, backslashes and ^ escapes.
  std::string program = dir / "run$HOME\\t^a";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  WriteFile(dir / "pane.sh",
            PaneScript(dir, kProgram, "",
                       {program, "-s3", "-a" + (dir / "child.sh")}, ""));
  Screen screen(dir);
  screen.Start(dir / "pane.sh");

  Survivors tree;
  bool followed = tree.Follow(dir / "pids", 3);
  std::string title = screen.Client({"-p", "1", "-Q", "title"});
  std::string pane = ReadFile(dir / "pane");
  std::string stdin_target = ReadFile(dir / "stdin");
  std::string status = AwaitLine(dir / "status", 20000);
  int survivors = tree.After(5000);

  ASSERT_TRUE(followed) << ReadFile(dir / "err");
  EXPECT_EQ(title, Title(program));
  EXPECT_EQ(pane, " 1\n");
  EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
  EXPECT_EQ(status, "0\n");
  EXPECT_EQ(survivors, 0);
  EXPECT_EQ(ReadFile(dir / "err"), "");
}

}  // namespace
