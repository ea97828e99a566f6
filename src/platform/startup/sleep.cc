// DosSleep on Linux: the supervisor spends nearly all its time here, so this
// is also where the tree's exited processes are reaped.
#include <errno.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

#include "platform/os2.h"
#include "platform/tree/tree.h"

namespace {

int64_t NanosecondsLeft(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
         (deadline.tv_nsec - now.tv_nsec);
}

}  // namespace

// Sleeps to a deadline on the monotonic clock, so a signal that interrupts
// the sleep does not shorten it and a change of the wall clock does not
// stretch it. Meanwhile it waits for SIGCHLD, blocked, and reaps a bounded
// batch at each one: a tree that forks without end keeps it busy, but the
// deadline is checked between batches and the sleep ends on time.
APIRET DosSleep(ULONG milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  // Start-up blocks SIGCHLD for good; a caller that did not is given back
  // its mask.
  sigset_t child, saved;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, &saved);
  for (;;) {
    // A full batch may mean more are waiting: check the time, not SIGCHLD.
    bool none_left = TreeReap();
    int64_t left = NanosecondsLeft(deadline);
    if (left <= 0) break;
    if (!none_left) continue;
    timespec wait = {static_cast<time_t>(left / 1000000000),
                     static_cast<long>(left % 1000000000)};
    // Returns SIGCHLD, or EAGAIN at the timeout, or EINTR after a handler.
    // At the timeout the sleep is over: a child that ended meanwhile left
    // SIGCHLD pending, and the next sleep reaps it at once.
    if (sigtimedwait(&child, nullptr, &wait) < 0 && errno == EAGAIN) break;
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return NO_ERROR;
}
