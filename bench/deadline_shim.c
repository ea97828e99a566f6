// Preloaded into a supervisor during the tree-kill runs: records every
// timed sleep it makes, by clock_nanosleep, sigtimedwait or ppoll (call time,
// the absolute deadline asked for, wake time) in the file named by
// BENCH_DEADLINE_FILE, so the benchmark knows when
// the supervisor's allowance ended without tracing it. The file is mapped on
// the first call; recording costs no system call after that. The variables
// are removed from the environment at load, so the supervisor's children do
// not inherit the shim.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRecords = 64 };

struct Records {
  int64_t count;
  int64_t record[kMaxRecords][3];  // call, deadline, wake (monotonic ns)
};

static char g_path[512];
static struct Records* g_records;

__attribute__((constructor)) static void Load(void) {
  const char* path = getenv("BENCH_DEADLINE_FILE");
  if (path != NULL && strlen(path) < sizeof g_path) strcpy(g_path, path);
  unsetenv("BENCH_DEADLINE_FILE");
  unsetenv("LD_PRELOAD");
}

static int64_t Ns(const struct timespec* t) {
  return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec;
}

static void Map(void) {
  if (g_records != NULL || g_path[0] == '\0') return;
  int fd = open(g_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, sizeof(struct Records), PROT_READ | PROT_WRITE,
                 MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) g_records = p;
}

static void Record(const struct timespec* call, int64_t deadline) {
  struct timespec wake;
  clock_gettime(CLOCK_MONOTONIC, &wake);
  if (g_records != NULL && g_records->count < kMaxRecords) {
    int64_t* r = g_records->record[g_records->count];
    r[0] = Ns(call), r[1] = deadline, r[2] = Ns(&wake);
    g_records->count++;
  }
}

// Before a sleep: maps the file, errno kept, and returns the time of the
// call.
static struct timespec Begin(void) {
  int saved = errno;
  Map();
  errno = saved;
  struct timespec call;
  clock_gettime(CLOCK_MONOTONIC, &call);
  return call;
}

// After a sleep that returned `rc` and had the `deadline` (-1: none, and
// nothing is recorded): records it, errno kept, and returns `rc`.
static int End(int rc, const struct timespec* call, int64_t deadline) {
  int saved = errno;
  if (deadline >= 0) Record(call, deadline);
  errno = saved;
  return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remain) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "clock_nanosleep");
  struct timespec call = Begin();
  int64_t deadline = (flags & TIMER_ABSTIME) && clock == CLOCK_MONOTONIC
                         ? Ns(request)
                         : Ns(&call) + Ns(request);
  return End(real(clock, flags, request, remain), &call, deadline);
}

// The timeouts of these two are relative.
static int64_t Deadline(const struct timespec* call,
                        const struct timespec* timeout) {
  return timeout != NULL ? Ns(call) + Ns(timeout) : -1;
}

// The supervisor sleeps waiting for SIGCHLD, so that it can reap while it
// waits.
int sigtimedwait(const sigset_t* set, siginfo_t* info,
                 const struct timespec* timeout) {
  static int (*real)(const sigset_t*, siginfo_t*, const struct timespec*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "sigtimedwait");
  struct timespec call = Begin();
  return End(real(set, info, timeout), &call, Deadline(&call, timeout));
}

// The supervisor's watch waits in ppoll, letting the signals it waits for
// through to their handlers.
int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
          const sigset_t* mask) {
  static int (*real)(struct pollfd*, nfds_t, const struct timespec*,
                     const sigset_t*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "ppoll");
  struct timespec call = Begin();
  return End(real(fds, count, timeout, mask), &call, Deadline(&call, timeout));
}
