// A run of the program with a real process tree behind it, followed from
// outside through pidfds.
#ifndef KELDRUNE_TESTS_END_TO_END_TREE_RUN_H_
#define KELDRUNE_TESTS_END_TO_END_TREE_RUN_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/followed.h"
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
    tree_.Forget();
    unlink(pids_file_.c_str());
    rmdir(dir_.c_str());
  }

  // For a table of runs: a fresh tree for the next row.
  void Reset() {
    TearDown();
    SetUp();
  }

  // The program's command line for the tree, with the allowance `time`. An
  // allowance meant to run out gives the tree three slices to start and be
  // followed, which a busy machine may need.
  std::vector<std::string> Command(const std::string& time) {
    const std::string& f = pids_file_;
    return {kProgram, "", time,
            "-a/c (sleep 99 & echo $! >>" + f +
                "); setsid sleep 99 & echo $! "
                "$$ >>" +
                f + "; wait"};
  }

  // Follows the tree's three processes once they have written their pids;
  // "" or what went wrong.
  std::string FollowTree() { return tree_.FromFile(pids_file_, 3); }

  bool TreeAlive() { return tree_.size() > 0 && !tree_.AnyEnded(); }

  bool TreeEndsWithin(int timeout_ms) { return tree_.AllEndWithin(timeout_ms); }

  static void ExpectModesBack(const ProgramRun& run) {
    termios now = run.Modes(), before = run.InitialModes();
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
  }

  std::string dir_, pids_file_;
  Followed tree_;
};

#endif  // KELDRUNE_TESTS_END_TO_END_TREE_RUN_H_
