// A run of the program with a real process tree behind it, followed from
// outside through pidfds.
#ifndef KELDRUNE_TESTS_END_TO_END_TREE_RUN_H_
#define KELDRUNE_TESTS_END_TO_END_TREE_RUN_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/run_program.h"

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
    pidfds_.clear();
    unlink(pids_file_.c_str());
    rmdir(dir_.c_str());
  }

  // For a table of runs: a fresh tree for the next row.
  void Reset() {
    TearDown();
    SetUp();
  }

  // The program's command line for the tree, with the allowance `time`.
  std::vector<std::string> Command(const std::string& time) {
    const std::string& f = pids_file_;
    return {KELDRUNE_PATH, "", time,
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

#endif  // KELDRUNE_TESTS_END_TO_END_TREE_RUN_H_
