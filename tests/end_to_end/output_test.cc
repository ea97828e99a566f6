// The program's messages and exit statuses with standard output on a pipe,
// a closed pipe or a full device, as scripts and users see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/run_program.h"
#include "texts.h"

namespace {

std::string Usage() {
  return kUsageTitle + std::string("Version 1.0.0\n") + UsageText(kProgram);
}

std::vector<std::string> Args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kProgram);
  return rest;
}

TEST(Output, UsagePaths) {
  struct {
    std::vector<std::string> args;
    int status;
  } const cases[] = {
      {{}, 1},
      {{"doit", "-?"}, 0},
      {{"doit", "/?"}, 0},
      {{"doit", "-s5", "-q"}, 1},
      {{"doit", "-"}, 1},
  };
  for (const auto& c : cases) {
    ProgramRun run(Mode::kPipe, Args(c.args));
    int status = run.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(run.output(), Usage());
  }
}

// The name is looked up on a PATH of the system's directories alone: a
// directory on the tester's PATH that may not be searched (another user's
// home, say) turns "not found" (2) into "denied" (13), as it does for execvp.
TEST(Output, MissingProgramGivesStatus3) {
  std::vector<std::string> args =
      Args({"no-such-program-here", "-s5", "-ax y"});
  args.insert(args.begin(), {"/usr/bin/env", "PATH=/usr/bin:/bin"});
  ProgramRun run(Mode::kPipe, args);
  int status = run.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(run.output(),
            Banner(kProgram, "no-such-program-here", "x y", 0, 0, 0, 5) +
                StartError("2"));
}

TEST(Output, PipeHoldsTheBannerUntilExit) {
  int64_t start = NowMs();
  ProgramRun run(Mode::kPipe, Args({"sleep", "-s2", "-a100"}));
  // Fully buffered: nothing while the watch waits, in the first 1.2 s of
  // its two slices, counted from before keldrune started: a test held back
  // on a busy machine may begin to read only once keldrune is ending.
  EXPECT_TRUE(run.QuietFor(static_cast<int>(start + 1200 - NowMs())));
  int status = run.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run.output(), Banner(kProgram, "sleep", "100", 0, 0, 0, 2));
}

// Standard output that cannot be written changes nothing but the output.
TEST(Output, UnwritableOutputKeepsTheExitStatus) {
  enum Sink { kClosedPipe, kFullDevice, kClosed };
  struct {
    Sink sink;
    std::vector<std::string> args;
    int status;
  } const cases[] = {
      {kClosedPipe, {}, 1},
      {kClosedPipe, {"sleep", "-s1", "-a100"}, 0},
      {kFullDevice, {"doit", "-?"}, 0},
      {kFullDevice, {"sleep", "-s1", "-a100"}, 0},
      {kFullDevice, {"no-such-program-here"}, 3},
      {kClosed, {"sleep", "-s1", "-a100"}, 0},
      {kClosed, {}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = Args(c.args);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      if (c.sink == kClosedPipe) dup2(fds[1], 1);
      if (c.sink == kFullDevice) dup2(open("/dev/full", O_WRONLY), 1);
      if (c.sink == kClosed) close(1);
      close(fds[0]);
      close(fds[1]);
      execv(argv[0], argv.data());
      _exit(126);
    }
    close(fds[0]);  // the reader is gone before the program writes
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

}  // namespace
