// The program inside tmux and GNU screen, run in a pane as a user runs it.
// Every test starts a private server (its own socket in a temporary
// directory, no configuration file) as the user it tests with, and ends it
// by that socket; no other server is touched.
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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/window_harness.h"

namespace {

const std::string kProgram = KELDRUNE_PATH;
const uid_t kNobody = 65534;

// The other tests run the program on terminals of their own: a tmux or
// screen that the tests themselves run inside must not get their windows.
const bool kOutsideAnyMultiplexer = [] {
  for (const char* name : {"TMUX", "TMUX_PANE", "STY", "WINDOW"})
    unsetenv(name);
  return true;
}();

// What the pane runs: keldrune with `arguments`, its standard error and
// exit status kept in files, then a long sleep so the pane stays to look at.
std::string PaneScript(const RunDirectory& dir, const std::string& environment,
                       const std::vector<std::string>& arguments,
                       const std::string& redirect) {
  std::string line = environment + " " + Quote(kProgram);
  for (const std::string& a : arguments) line += " " + Quote(a);
  // Ctrl-C in the pane reaches this shell too: it stays to write the status.
  return "trap : INT\n" + line + " " + redirect + " 2>" + Quote(dir / "err") +
         "\necho $? >" + Quote(dir / "status") + "\nexec sleep 600\n";
}

class InTmux : public testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    if (!HaveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
    uid_ = GetParam();
    dir_.reset(new RunDirectory(uid_));
    tmux_.reset(new Tmux(uid_, *dir_));
    WriteFile(*dir_ / "child.sh", ChildScript(*dir_));
    // Named so that the title needs escaping on tmux's command line: a
    // format character, and a ';' at the end that would end the command.
    program_ = *dir_ / "run#1;";
    if (symlink("/bin/sh", program_.c_str()) != 0) std::abort();
    title_ = "KELDRUNE of Process -- " + program_;
  }

  // Starts keldrune in the server's first window.
  void Run(const std::string& time, const std::string& environment = "",
           const std::string& redirect = "", const std::string& program = "") {
    WriteFile(*dir_ / "pane.sh",
              PaneScript(*dir_, environment,
                         {program.empty() ? program_ : program, time,
                          "-a" + (*dir_ / "child.sh")},
                         redirect));
    tmux_->Start({"sh", *dir_ / "pane.sh"}, *dir_ / "");
  }

  std::string Status(int timeout_ms = 20000) {
    return AwaitLine(*dir_ / "status", timeout_ms);
  }

  uid_t uid_ = 0;
  std::unique_ptr<RunDirectory> dir_;
  std::unique_ptr<Tmux> tmux_;
  std::string program_, title_;
};

// The window under the title, in the background; the child on its own
// terminal, reading keys typed there; every escaping process ended with
// the tree; the window gone with it. As root (a cgroup) and as an ordinary
// user (the subreaper).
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

INSTANTIATE_TEST_SUITE_P(AsRootAndAsUser, InTmux, testing::Values(0, kNobody),
                         [](const testing::TestParamInfo<uid_t>& info) {
                           return info.param == 0 ? std::string("root")
                                                  : std::string("uid65534");
                         });

class InTmuxAsRoot : public InTmux {};
INSTANTIATE_TEST_SUITE_P(Root, InTmuxAsRoot, testing::Values(0));

TEST_P(InTmuxAsRoot, StartErrorLeavesNoWindow) {
  Run("-s4", "", "", *dir_ / "missing");
  EXPECT_EQ(Status(), "3\n");
  EXPECT_TRUE(tmux_->AwaitWindowCount(1, 5000));
  EXPECT_NE(tmux_->Client({"capture-pane", "-p", "-t", "t:0"})
                .find("DosStartSession error: return code = 2"),
            std::string::npos);
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

TEST_P(InTmuxAsRoot, EscKeepsTheWindowAndCtrlCEndsIt) {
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

TEST_P(InTmuxAsRoot, WindowClosedEarlyLeavesTheWatchToItsEnd) {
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
TEST_P(InTmuxAsRoot, WindowOnlyWhenWantedAndPossible) {
  RunDirectory other_dir(kNobody);
  Tmux other(kNobody, other_dir);
  other.Start({"sleep", "600"}, other_dir / "");
  // Inside tmux that could not give a window, keldrune does not try a
  // detached session of the same user's tmux, and on a pane there is no
  // virtual console to take.
  const std::string kNoTmux =
      "keldrune: no terminal of its own for the program (tmux window: tmux is "
      "not on the PATH; not on a virtual console; no desktop); it runs without "
      "one\n";
  const std::string kOtherUser =
      "keldrune: no terminal of its own for the program (tmux window: its "
      "server belongs to another user); it runs without one\n";
  struct Case {
    const char* name;
    std::string environment;
    std::string redirect;
    bool window;
    std::string error;
  } cases[] = {
      {"output redirected", "", ">/dev/null", false, ""},
      {"KELDRUNE_WINDOW=0", "KELDRUNE_WINDOW=0", "", false, ""},
      {"KELDRUNE_WINDOW=1 with output redirected", "KELDRUNE_WINDOW=1",
       ">/dev/null", true, ""},
      {"tmux missing from PATH", "PATH=/nonexistent", "", false, kNoTmux},
      // As root, inside a server that belongs to someone else; only that
      // kind, since root's own tmux would otherwise give a detached session.
      {"another user's server",
       "KELDRUNE_WINDOW=multiplexer TMUX=" + other.socket() + ",1,0", "", false,
       kOtherUser},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each row: a new one on the socket of one just
    // killed may find it still going away.
    tmux_.reset(new Tmux(uid_, *dir_, "tmux" + std::to_string(++row)));
    unlink((*dir_ / "err").c_str());
    unlink((*dir_ / "status").c_str());
    unlink((*dir_ / "stdin").c_str());
    unlink((*dir_ / "pids").c_str());
    Run("-s1", "env " + c.environment, c.redirect);
    std::string stdin_target = AwaitLine(*dir_ / "stdin", 10000);
    EXPECT_EQ(tmux_->Windows().size(), c.window ? 2u : 1u);
    if (c.window)
      EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
    else
      EXPECT_EQ(stdin_target, "/dev/null\n");
    EXPECT_EQ(Status(), "0\n");
    EXPECT_EQ(ReadFile(*dir_ / "err"), c.error);
  }
}

// GNU screen: the window under the title, the child on its terminal, the
// tree ended with the window.
TEST(InScreen, ChildRunsInAWindowOfItsOwn) {
  if (!HaveProgram("screen")) GTEST_SKIP() << "screen is not installed";
  RunDirectory dir(0);
  std::string screens = dir / "screens";
  mkdir(screens.c_str(), 0700);
  WriteFile(dir / "child.sh", ChildScript(dir));
  // Named so that the title needs escaping on screen's command line, which
  // expands variables, backslashes and ^ escapes.
  std::string program = dir / "run$HOME\\t^a";
  if (symlink("/bin/sh", program.c_str()) != 0) std::abort();
  WriteFile(
      dir / "pane.sh",
      PaneScript(dir, "", {program, "-s3", "-a" + (dir / "child.sh")}, ""));
  std::string session = "keldrune-test-" + std::to_string(getpid());
  std::vector<std::string> environment = CleanEnvironment(dir / "");
  environment.push_back("SCREENDIR=" + screens);
  RunAs(0, {"screen", "-S", session, "-d", "-m", "sh", dir / "pane.sh"},
        environment);

  Survivors tree;
  bool followed = tree.Follow(dir / "pids", 3);
  std::string title = RunAs(
      0, {"screen", "-S", session, "-p", "1", "-Q", "title"}, environment);
  std::string pane = ReadFile(dir / "pane");
  std::string stdin_target = ReadFile(dir / "stdin");
  std::string status = AwaitLine(dir / "status", 20000);
  int survivors = tree.After(5000);
  RunAs(0, {"screen", "-S", session, "-X", "quit"}, environment);

  ASSERT_TRUE(followed) << ReadFile(dir / "err");
  EXPECT_EQ(title, "KELDRUNE of Process -- " + program);
  EXPECT_EQ(pane, " 1\n");
  EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
  EXPECT_EQ(status, "0\n");
  EXPECT_EQ(survivors, 0);
  EXPECT_EQ(ReadFile(dir / "err"), "");
}

}  // namespace
