// What only a virtual console shows: one whose output the user stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/places.h"
#include "texts.h"

namespace {

// A console whose output the user stopped (Scroll Lock, Ctrl-S) takes no
// end line, and holds keldrune neither where the watch waits nor in the
// tree's kill: the run ends on time, and nothing of it is left.
TEST(ConsoleStopped, HoldsNeitherTheWatchNorTheKill) {
  RunDirectory dir;
  ASSERT_EQ(dir.error(), "");
  ConsolePlace place;
  std::string missing = place.SetUp(dir);
  if (!missing.empty()) GTEST_SKIP() << missing;
  WriteFile(dir / "child.sh", ChildScript(dir));
  std::string program = dir / "prog";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string title = Title(program);
  std::unique_ptr<KeldruneTerminal> keldrune =
      place.Start(dir, {}, {program, "-s3", "-a" + (dir / "child.sh")});
  ASSERT_TRUE(place.AwaitWindow(title, true)) << ReadFile(dir / "err");
  Followed tree;
  ASSERT_EQ(tree.FromFile(dir / "pids", 3), "");
  // Stopped, the console stays so while keldrune and the program hold it.
  int console =
      open(place.TerminalOf(title).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console, 0) << std::strerror(errno);
  EXPECT_EQ(tcflow(console, TCOOFF), 0) << std::strerror(errno);
  close(console);
  int status = keldrune->Wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << "still running: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(tree.AllEndWithin(5000));
  EXPECT_TRUE(place.AwaitWindow(title, false));
}

}  // namespace
