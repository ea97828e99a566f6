// DosSleep on Linux: the supervisor spends nearly all its time here, so this
// is also where the tree's exited processes are reaped.
#include <errno.h>
#include <signal.h>
#include <time.h>

#include <cstdint>

#include "platform/os2.h"
#include "platform/sys/sys.h"
#include "platform/tree/tree.h"

// Sleeps to a deadline on the monotonic clock, so a signal that interrupts
// the sleep does not shorten it and a change of the wall clock does not
// stretch it. Meanwhile it waits for SIGCHLD, blocked, and reaps a bounded
// batch at each one: a tree that forks without end keeps it busy, but the
// deadline is checked between batches and the sleep ends on time.
APIRET DosSleep(ULONG milliseconds) {
  const int64_t deadline = sys::NowNs() + int64_t{milliseconds} * 1000000;
  // Start-up blocks SIGCHLD for good; a caller that did not is given back
  // its mask.
  const sigset_t child = sys::OneSignal(SIGCHLD);
  sys::SignalsHeld held(child);
  for (;;) {
    // A full batch may mean more are waiting: check the time, not SIGCHLD.
    bool none_left = TreeReap();
    int64_t left = deadline - sys::NowNs();
    if (left <= 0) break;
    if (!none_left) continue;
    timespec wait = {static_cast<time_t>(left / 1000000000),
                     static_cast<long>(left % 1000000000)};
    // Returns SIGCHLD, or EAGAIN at the timeout, or EINTR after a handler.
    // At the timeout the sleep is over: a child that ended meanwhile left
    // SIGCHLD pending, and the next sleep reaps it at once.
    if (sigtimedwait(&child, nullptr, &wait) < 0 && errno == EAGAIN) break;
  }
  return NO_ERROR;
}
