// The floor for the tree-kill time: a minimal supervisor that starts its
// program in a process group of its own, sleeps MS milliseconds to an
// absolute deadline, as keldrune's last slice does, and then sends SIGKILL to
// the group with a single kill(2).
//   floorkill [-term GRACE_MS] MS PROGRAM [ARGS...]
// With -term it ends the group in two steps instead: SIGTERM, then SIGKILL if
// the program itself has not ended GRACE_MS later.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  long grace_ms = -1;
  if (argc > 3 && strcmp(argv[1], "-term") == 0) {
    grace_ms = atol(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: floorkill [-term GRACE_MS] MS PROGRAM [ARGS...]\n");
    return 2;
  }
  long ms = atol(argv[1]);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  setpgid(child, child);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L)
    deadline.tv_sec++, deadline.tv_nsec -= 1000000000L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) ==
         EINTR) {
  }
  if (grace_ms >= 0) {
    // The rest of a tree that dies at SIGTERM dies with its root; one whose
    // root outlives the grace is killed.
    int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    kill(-child, SIGTERM);
    struct pollfd ended = {pidfd, POLLIN, 0};
    if (pidfd >= 0 && poll(&ended, 1, (int)grace_ms) == 1) {
      while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
      }
      return 0;
    }
  }
  kill(-child, SIGKILL);
  while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
