#include <errno.h>
#include <time.h>

#include "platform/os2.h"

// Sleeps to a deadline on the monotonic clock, so a signal that interrupts
// the sleep does not shorten it and a change of the wall clock does not
// stretch it.
APIRET DosSleep(ULONG milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline,
                               nullptr)) == EINTR) {
  }
  return static_cast<APIRET>(rc);
}
