// The last line a window shows when its program ended by itself, for each
// way a process ends, and in a buffer too small for it.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/window/protocol.h"

namespace {

// A wait status as the kernel makes one.
int Exited(int code) { return (code & 0xff) << 8; }
int Killed(int signal_number, bool core) {
  return signal_number | (core ? 0x80 : 0);
}

TEST(WindowEndLine, SaysHowTheProgramEnded) {
  struct Row {
    int wait_status;
    std::string line;
  };
  const Row rows[] = {
      {Exited(0), "[keldrune: the program exited with status 0]"},
      {Exited(1), "[keldrune: the program exited with status 1]"},
      {Exited(255), "[keldrune: the program exited with status 255]"},
      {Killed(SIGTERM, false),
       "[keldrune: the program was ended by signal 15 (SIGTERM)]"},
      {Killed(SIGKILL, false),
       "[keldrune: the program was ended by signal 9 (SIGKILL)]"},
      {Killed(SIGSEGV, true),
       "[keldrune: the program was ended by signal 11 (SIGSEGV) and dumped "
       "core]"},
      // A real-time signal has a number only.
      {Killed(SIGRTMIN + 1, false),
       "[keldrune: the program was ended by signal " +
           std::to_string(SIGRTMIN + 1) + "]"},
  };
  for (const Row& row : rows) {
    char line[128];
    std::size_t length = WindowEndLine(row.wait_status, line, sizeof line);
    // On a fresh line, and the cursor left below it, whatever output
    // processing the program left the terminal with.
    EXPECT_EQ(std::string(line, length), "\r\n" + row.line + "\r\n");
  }
}

TEST(WindowEndLine, StopsAtTheEndOfItsBuffer) {
  for (std::size_t size : {1, 2, 10, 47}) {
    char line[64];
    std::memset(line, 'x', sizeof line);
    std::size_t length = WindowEndLine(Exited(1), line, size);
    EXPECT_EQ(length, size - 1);
    EXPECT_EQ(line[size - 1], '\0');
    EXPECT_EQ(line[size], 'x');  // nothing written past it
  }
}

}  // namespace
