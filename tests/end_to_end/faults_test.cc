// What a user meets when something is wrong: programs that cannot be run,
// no terminal, a terminal that goes away, very long text, a long allowance.
// Each gives a clear outcome and leaves no process behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "end_to_end/followed.h"
#include "end_to_end/run_program.h"

namespace {

// Each test starts the program on a pipe or a terminal, then judges it by its wait status and by
// its output or its child's processes. Where the child matters, its shell writes pids to a file in
// the fixture's directory, and `tree_` must open them before the run is ended, while they still
// name those processes. After the run, the same pidfds tell whether the child's processes have
// gone too.
const char kStartError[] = "DosStartSession error: return code = ";

class Faults : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/keldrune-faults-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Kills leftovers before the directory goes, also when an ASSERT has cut the test short.
    tree_.Forget();
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  std::string dir_;
  Followed tree_;  // the pids the program's child writes
};

TEST_F(Faults, ProgramsThatCannotBeRun) {
  std::string no_run_bit = Path("plain");
  { std::ofstream(no_run_bit) << "echo hi\n"; }
  // The length 8 is explicit because the bytes hold NULs: without it the string would stop after
  // three.
  std::string dos_program = Path("GAME.EXE");
  { std::ofstream(dos_program) << std::string("MZ\x90\0\x03\0\0\0", 8); }
  // With the run bit set, only the contents can be at fault; without it the code would be 13, not
  // 8.
  chmod(dos_program.c_str(), 0755);
  struct {
    std::string program;
    int code;
  } const cases[] = {
      {dir_, 13},         // a directory: permission denied
      {no_run_bit, 13},   // no run bit
      {dos_program, 8},   // wrong format, not handed to the shell
      {Path("none"), 2},  // missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramRun run(Mode::kPipe, {kProgram, c.program, "-s30"});
    int status = run.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    std::string tail = kStartError + std::to_string(c.code);
    // A shorter output would make the unsigned subtraction below wrap and `substr` throw.
    ASSERT_GE(run.output().size(), tail.size());
    EXPECT_EQ(run.output().substr(run.output().size() - tail.size()), tail);
  }
}

TEST_F(Faults, NoTerminalRunsToTheEnd) {
  std::string pids = Path("p");
  ProgramRun run(Mode::kPipe,
                 {kProgram, "", "-s3", "-a/c echo $$ >" + pids + "; sleep 99"});
  ASSERT_EQ(tree_.FromFile(pids, 1), "");
  int status = run.Wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree_.AllEndWithin(5000));
}

// `setsid` puts the sleeper in a session of its own, where the terminal's hang-up does not reach
// it, so its end must come from the program.
TEST_F(Faults, TerminalHangUpEndsTheTree) {
  std::string pids = Path("p");
  ProgramRun run(Mode::kTerminal,
                 {kProgram, "", "-m5",
                  "-a/c setsid sleep 99 & echo $! $$ >" + pids + "; wait"});
  ASSERT_EQ(tree_.FromFile(pids, 2), "");
  ASSERT_TRUE(run.WaitForKeyboard(5000));
  ASSERT_TRUE(run.AwaitWatching(kTreeStartMs));
  run.HangUp();
  int status = run.Wait(10000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  EXPECT_TRUE(tree_.AllEndWithin(5000));
}

TEST_F(Faults, VeryLongArgumentIsRefused) {
  ProgramRun run(Mode::kPipe,
                 {kProgram, "sleep", "-s5", "-a" + std::string(100000, '9')});
  int status = run.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The refusal must come before a run is announced.
  EXPECT_EQ(run.output().find("Beginning run"), std::string::npos);
  EXPECT_NE(run.output().find("Usage:"), std::string::npos);
}

// Thirty days are 2,592,000,000 ms, above the 2,147,483,647 a signed 32-bit count can hold; a
// wrapped value could look already used up.
TEST_F(Faults, ThirtyDaysDoNotEndTheChildAtOnce) {
  std::string pids = Path("p");
  ProgramRun run(Mode::kPipe, {kProgram, "", "-d30",
                               "-a/c echo $$ >" + pids + "; sleep 99"});
  ASSERT_EQ(tree_.FromFile(pids, 1), "");
  EXPECT_EQ(run.Wait(2500), -1);  // still watching
  // A timeout of 0 polls once, so false means the one followed process still runs.
  EXPECT_FALSE(tree_.AllEndWithin(0));
  run.Signal(SIGTERM);
  int status = run.Wait(10000);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(tree_.AllEndWithin(5000));
}

}  // namespace
