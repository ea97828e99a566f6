// What only a detached session of the user's own tmux server shows: the
// session's name, and the server that keldrune's client starts. Each test
// has tmux's default server in a private TMUX_TMPDIR, and ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "end_to_end/files.h"
#include "end_to_end/multiplexers.h"
#include "end_to_end/places.h"
#include "end_to_end/run_program.h"
#include "texts.h"

namespace {

// keldrune ended by SIGTERM once the test has seen what it looks at.
void EndBySignal(ProgramRun* run) {
  run->Signal(SIGTERM);
  int status = run->Wait(60000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A session name is the title as far as tmux allows: tmux turns '.' and
// ':' into '_', and keeps '#', ';' and quotes as they are once keldrune has
// written them so. The line quotes it so that the command shown works when
// pasted; a second run of the same program gets a name of its own.
TEST(DetachedSession, NameAsFarAsTmuxAllows) {
  if (!HaveProgram("tmux"))
    GTEST_SKIP() << "needs tmux, which is not on the PATH";
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  WriteFile(dir / "child.sh", ChildScript(dir));
  std::string program = dir / "v1.2:b#{x};'q;";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string name = Title(dir / "v1_2_b#{x};'q;");
  Tmux tmux(geteuid(), dir, DefaultSocket(geteuid()));
  std::vector<std::string> arguments = {program, "-m5",
                                        "-a" + (dir / "child.sh")};
  ProgramRun first(Mode::kTerminal,
                   KeldruneCommand(geteuid(), BaseEnvironment(dir), arguments,
                                   dir / "err1"));
  ASSERT_NE(AwaitLine(dir / "err1", kWindowMs), "");
  ProgramRun second(Mode::kTerminal,
                    KeldruneCommand(geteuid(), BaseEnvironment(dir), arguments,
                                    dir / "err2"));
  ASSERT_NE(AwaitLine(dir / "err2", kWindowMs), "");
  std::string line = ReadFile(dir / "err1");
  EXPECT_EQ(line, SessionLine(name));
  EXPECT_EQ(ReadFile(dir / "err2"), SessionLine(name + " (2)"));

  // The command as shown, with has-session for attach, finds the session.
  std::string shown = Trim(line.substr(line.find(": tmux attach") + 2));
  shown.replace(0, std::string("tmux attach").size(), "tmux has-session");
  EXPECT_EQ(system(("TMUX_TMPDIR=" + Quote(dir / "") + " " + shown).c_str()), 0)
      << shown;
  EndBySignal(&first);
  EndBySignal(&second);
}

// The server that keldrune's tmux client starts outlives the run, so it
// holds none of the descriptors keldrune was given beside its standard
// streams: a caller's pipe, say, whose reader would wait for its end for
// good.
TEST(DetachedSession, TheServerHoldsNoneOfKeldrunesDescriptors) {
  if (!HaveProgram("tmux"))
    GTEST_SKIP() << "needs tmux, which is not on the PATH";
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  WriteFile(dir / "child.sh", ChildScript(dir));
  std::string program = dir / "prog";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string given = dir / "given";
  WriteFile(given, "");
  Tmux tmux(geteuid(), dir, DefaultSocket(geteuid()));
  std::vector<std::string> command =
      KeldruneCommand(geteuid(), BaseEnvironment(dir),
                      {program, "-m5", "-a" + (dir / "child.sh")}, dir / "err");
  command[2] += " 7>" + Quote(given);  // open as keldrune starts
  ProgramRun run(Mode::kTerminal, command);
  ASSERT_NE(AwaitLine(dir / "err", kWindowMs), "") << "no detached session";
  pid_t server = atoi(tmux.Client({"display-message", "-p", "#{pid}"}).c_str());
  ASSERT_GT(server, 0);
  EXPECT_EQ(DescriptorsOn(run.pid(), given), 1);  // keldrune's own
  EXPECT_EQ(DescriptorsOn(server, given), 0);
  EndBySignal(&run);
}

}  // namespace
