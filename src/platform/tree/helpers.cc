// The process tree module's own small helpers: what a process's stat says
// of its end, and reaping. Both are async-signal-safe.
#include <sys/wait.h>

#include "platform/tree/internal.h"
#include "platform/window/window.h"

namespace process_tree {

alignas(8) char g_directory_buffer[32768];

// A process whose last thread has ended. A zombie leader whose other
// threads still run shows 'Z' too, so the thread count must be down to it.
bool Ended(const sys::ProcessStat& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1;
}

bool ReapExited() {
  for (int reaped = 0; reaped < kReapBatch;) {
    int status;
    pid_t pid = sys::RetryEintr([&] { return waitpid(-1, &status, WNOHANG); });
    if (pid > 0) {
      ++reaped;
      if (pid == g_child) {
        g_child_reaped = 1;
        WindowRelease();  // ended by itself: its window goes too
      }
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace process_tree
