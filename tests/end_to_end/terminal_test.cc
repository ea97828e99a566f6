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

namespace {

const std::string kProgram = KELDRUNE_PATH;
const char kNotice[] =
    "Session 'KELDRUNE of Process -- ' will run indefinitely.\r\n"
    "  To terminate, press Ctrl-C.\r\n";

// A child tree for the program to end: a plain background child, one in a
// session of its own, and a double-forked orphan, each writing its pid.
class TreeRun : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/keldrune-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pids_file_ = dir_ + "/p";
  }

  void TearDown() override {
    for (int fd : pidfds_) {
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      close(fd);
    }
    unlink(pids_file_.c_str());
    rmdir(dir_.c_str());
  }

  std::vector<std::string> Command(const std::string& time) {
    const std::string& f = pids_file_;
    return {kProgram, "", time,
            "-a/c (sleep 99 & echo $! >>" + f +
                "); setsid sleep 99 & echo $! "
                "$$ >>" +
                f + "; wait"};
  }

  // Follows the tree's three processes once they have written their pids.
  void FollowTree() {
    std::vector<pid_t> pids = ReadPids(pids_file_, 3, 10000);
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t pid : pids) {
      int fd = OpenPidfd(pid);
      ASSERT_GE(fd, 0) << "process " << pid << " is already gone";
      pidfds_.push_back(fd);
    }
  }

  bool TreeAlive() {
    for (int fd : pidfds_)
      if (EndsWithin(fd, 0)) return false;
    return !pidfds_.empty();
  }

  bool TreeEndsWithin(int timeout_ms) {
    for (int fd : pidfds_)
      if (!EndsWithin(fd, timeout_ms)) return false;
    return true;
  }

  static void ExpectModesBack(const ProgramRun& run) {
    termios now = run.Modes(), before = run.InitialModes();
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
  }

  std::string dir_, pids_file_;
  std::vector<int> pidfds_;
};

TEST_F(TreeRun, AllowanceEndsTheWholeTree) {
  ProgramRun run(Mode::kTerminal, Command("-s2"));
  FollowTree();
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(TreeEndsWithin(5000));
  ExpectModesBack(run);
}

TEST_F(TreeRun, EscRunsUnlimitedUntilCtrlC) {
  ProgramRun run(Mode::kTerminal, Command("-s2"));
  ASSERT_TRUE(run.ReadUntil("press Esc key.\r\n", 5000));
  FollowTree();
  run.Type("\x1b");
  ASSERT_TRUE(run.ReadUntil(kNotice, 5000)) << run.output();
  // While unlimited, keys are not echoed and nothing ends the child.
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

TEST_F(TreeRun, SignalsEndTheTreeAndRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TearDown();
    SetUp();
    pidfds_.clear();
    ProgramRun run(Mode::kTerminal, Command("-m5"));
    FollowTree();
    ASSERT_TRUE(run.WaitForKeyboard(5000));
    kill(run.pid(), sig);
    int status = run.Wait(5000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(TreeEndsWithin(5000));
    ExpectModesBack(run);
  }
}

TEST_F(TreeRun, ArrowKeysDoNotStartTheUnlimitedRun) {
  ProgramRun run(Mode::kTerminal, Command("-s4"));
  ASSERT_TRUE(run.ReadUntil("press Esc key.\r\n", 5000));
  FollowTree();
  // Up, Left in application mode, Ctrl+Right, F1: none of them is Esc.
  run.Type("\x1b[A");
  usleep(1100000);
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
  ProgramRun run(Mode::kBackground, Command("-s2"));
  FollowTree();
  usleep(1200000);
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
