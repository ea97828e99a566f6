// What putting a new child into a fresh cgroup costs, three ways, measured
// from the parent's clock before the step to the child's clock after it:
//   mkdir   making the cgroup directory (in the parent);
//   move    fork, then the child writes "0" to the group's cgroup.procs, as a
//           child that joins its group before exec does;
//   clone3  clone3 with CLONE_INTO_CGROUP: the child is born in the group.
//   cgspawn CGROUP_PARENT_DIR ROUNDS [PAUSE_MS]
// PAUSE_MS between rounds lets the kernel's cgroup locks go idle again, as
// they are when one supervisor starts now and then.
// Prints one line per round: mkdir_ns move_ns clone3_ns (clone3_ns is -1
// where the kernel refuses it).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int64_t NowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static volatile int64_t* g_shared;

static void Reap(pid_t pid) {
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cgspawn CGROUP_PARENT_DIR ROUNDS [PAUSE_MS]\n");
    return 2;
  }
  int rounds = atoi(argv[2]);
  int pause_ms = argc > 3 ? atoi(argv[3]) : 0;
  g_shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (g_shared == MAP_FAILED) return 1;
  for (int r = 0; r < rounds; r++) {
    if (pause_ms > 0) usleep((useconds_t)pause_ms * 1000);
    char dir[600], procs[700];
    snprintf(dir, sizeof dir, "%s/bench-cgspawn.%d.%d", argv[1], (int)getpid(),
             r);
    snprintf(procs, sizeof procs, "%s/cgroup.procs", dir);

    int64_t t0 = NowNs();
    if (mkdir(dir, 0755) != 0) {
      perror("cgspawn: mkdir");
      return 1;
    }
    int64_t mkdir_ns = NowNs() - t0;

    // fork, then the child moves itself in.
    g_shared[0] = 0;
    t0 = NowNs();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(procs, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || write(fd, "0", 1) != 1) _exit(1);
      g_shared[0] = NowNs();
      _exit(0);
    }
    Reap(pid);
    int64_t move_ns = g_shared[0] ? g_shared[0] - t0 : -1;

    // clone3 straight into the group.
    int64_t clone_ns = -1;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      struct clone_args args;
      memset(&args, 0, sizeof args);
      args.flags = CLONE_INTO_CGROUP;
      args.exit_signal = SIGCHLD;
      args.cgroup = (uint64_t)dfd;
      g_shared[0] = 0;
      t0 = NowNs();
      long child = syscall(SYS_clone3, &args, sizeof args);
      if (child == 0) {
        g_shared[0] = NowNs();
        _exit(0);
      }
      if (child > 0) {
        Reap((pid_t)child);
        clone_ns = g_shared[0] ? g_shared[0] - t0 : -1;
      }
      close(dfd);
    }
    // Empty again once the children are reaped.
    for (int tries = 0; rmdir(dir) != 0 && tries < 100; tries++) usleep(1000);
    printf("%lld %lld %lld\n", (long long)mkdir_ns, (long long)move_ns,
           (long long)clone_ns);
  }
  return 0;
}
