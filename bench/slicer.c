// The least a watch loop can cost per slice on this machine, for comparison
// with keldrune's: sleeps `slices` times to a deadline 959 ms ahead, as
// keldrune's DosSleep does, and with "tty" also makes the three calls of a
// keyboard test on its controlling terminal (TIOCGPGRP, getpgrp, a
// non-blocking read), like keldrune's key test after each slice; "read" makes
// the read alone (a background job's read fails with EIO when SIGTTIN is
// ignored, which would make the foreground check unneeded).
//   slicer SLICES bare|tty|read
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int slices = atoi(argv[1]);
  int tty = -1;
  int check = strcmp(argv[2], "tty") == 0;
  if (check || strcmp(argv[2], "read") == 0)
    tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  for (int i = 0; i < slices; i++) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 959000000L;
    if (deadline.tv_nsec >= 1000000000L)
      deadline.tv_sec++, deadline.tv_nsec -= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) ==
           EINTR) {
    }
    if (tty >= 0) {
      char buf[64];
      if (!check || tcgetpgrp(tty) == getpgrp()) {
        ssize_t n = read(tty, buf, sizeof buf);
        (void)n;
      }
    }
  }
  return 0;
}
