// What only a window of the tmux keldrune runs in shows: a program that
// puts another process in its own window. The test starts a private tmux
// server and ends it by its socket.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/places.h"
#include "end_to_end/run_program.h"
#include "texts.h"

namespace {

// A program that puts another process in its own window, outside its tree,
// does not leave the window behind: it goes by its identity.
TEST(MultiplexerWindow, RespawnedWindowGoesAtTheEnd) {
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  TmuxWindowPlace place(geteuid());
  std::string missing = place.SetUp(dir);
  if (!missing.empty()) GTEST_SKIP() << missing;
  WriteFile(dir / "child.sh",
            "exec tmux respawn-pane -k -t \"$TMUX_PANE\" sleep 600\n");
  std::string program = dir / place.ProgramName();
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string title = Title(program);
  std::unique_ptr<KeldruneTerminal> keldrune = place.Start(
      dir, {}, {program, kWindowAllowance, "-a" + (dir / "child.sh")});
  ASSERT_TRUE(place.AwaitWindow(title, true)) << ReadFile(dir / "err");
  std::string window = place.tmux().WindowNamed(title);
  const std::string kRespawned = "sleep ";
  std::string pane;
  for (int64_t deadline = NowMs() + kWindowMs;
       pane.compare(0, kRespawned.size(), kRespawned) != 0 &&
       NowMs() < deadline;
       usleep(50000))
    pane = place.tmux().Show(window, "#{pane_current_command} #{pane_pid}");
  ASSERT_EQ(pane.compare(0, kRespawned.size(), kRespawned), 0) << pane;
  Followed sleeper;
  ASSERT_EQ(sleeper.Add(std::stoi(pane.substr(kRespawned.size()))), "");
  int status = keldrune->Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(place.AwaitWindow(title, false));
  EXPECT_TRUE(sleeper.AllEndWithin(5000));  // the server ended it
}

}  // namespace
