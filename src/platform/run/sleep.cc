// DosSleep on Linux: the supervisor spends nearly all its time here, so this
// is where the tree's exited processes are reaped and where an ending signal
// is received once the child has started.
#include "platform/os2.h"
#include "platform/run/end.h"
#include "platform/run/ending_signals.h"
#include "platform/run/wait.h"
#include "platform/sys/sys.h"

// Sleeps to a deadline on the monotonic clock, so a signal that interrupts
// the sleep does not shorten it and a change of the wall clock does not
// stretch it. An ending signal, whether it came now or while the supervisor
// was busy elsewhere, ends the run from here, with the tree's grace.
APIRET DosSleep(ULONG milliseconds) {
  const int64_t deadline = sys::NowNs() + int64_t{milliseconds} * 1000000;
  for (;;) {
    if (EndingRequests() > 0) EndTheRun(EndCause::kEndingSignal);
    if (WatchWait(deadline, -1, false) == Woke::kTime) return NO_ERROR;
  }
}
