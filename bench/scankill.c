// A model of a cheaper /proc-scan tree kill, to show what the fallback path
// could cost on this machine: a child subreaper that starts PROGRAM in a
// session of its own, sleeps to a deadline 959 ms ahead (as keldrune's last
// slice does), and then kills its descendants without stopping them first:
// each pass reads /proc once, and every live descendant not yet signalled
// gets SIGKILL through a pidfd, after its parent is checked again through
// that pidfd's process. A killed process can start no more children and its
// orphans come to the subreaper, so passes end when one finds no new member.
// With --group-first it first ends the child's whole process group with one
// kill(-child, SIGKILL): the group lives in the child's own session, which
// only the child's descendants can be in, and the unreaped child keeps its
// pid, and so the group's number, from being reused; the passes then only
// have to find what left the group (setsid, setpgid).
//   scankill [--group-first] PROGRAM [ARGS...]
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMax = 65536 };

static pid_t g_pid[kMax], g_ppid[kMax];
static char g_member[kMax];  // 0 unknown, 1 member, 2 outsider, 3 visiting
static int g_count;
static unsigned char* g_killed;  // a bit per pid
static long g_pid_max = 4194304;

static int ReadStat(int proc, pid_t pid, pid_t* ppid, char* state) {
  char path[32], text[512];
  snprintf(path, sizeof path, "%d/stat", (int)pid);
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* p = strrchr(text, ')');
  if (p == NULL || sscanf(p + 2, "%c %d", state, ppid) != 2) return 0;
  return 1;
}

static int Find(pid_t pid) {
  int lo = 0, hi = g_count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (g_pid[mid] == pid) return mid;
    if (g_pid[mid] < pid)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

static int Member(int i, pid_t self) {
  if (g_member[i] == 1 || g_member[i] == 2) return g_member[i] == 1;
  if (g_member[i] == 3) return 0;  // a loop: not ours
  g_member[i] = 3;
  int parent = g_ppid[i] == self ? -2 : Find(g_ppid[i]);
  int is = parent == -2 || (parent >= 0 && Member(parent, self));
  g_member[i] = is ? 1 : 2;
  return is;
}

static int Killed(pid_t pid) {
  return pid < g_pid_max && (g_killed[pid / 8] >> (pid % 8)) & 1;
}

static void MarkKilled(pid_t pid) {
  if (pid < g_pid_max) g_killed[pid / 8] |= (unsigned char)(1 << (pid % 8));
}

// One pass: returns how many members were newly signalled.
static int Pass(int proc, pid_t self) {
  static char buf[65536];
  g_count = 0;
  lseek(proc, 0, SEEK_SET);
  char states[kMax];
  for (;;) {
    long n = syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short len;
      memcpy(&len, buf + off + 16, sizeof len);
      const char* name = buf + off + 19;
      off += len;
      if (name[0] < '1' || name[0] > '9') continue;
      pid_t pid = (pid_t)atoi(name), ppid;
      char state;
      if (g_count < kMax && ReadStat(proc, pid, &ppid, &state)) {
        g_pid[g_count] = pid, g_ppid[g_count] = ppid, states[g_count] = state;
        g_member[g_count++] = 0;
      }
    }
  }
  int fresh = 0;
  for (int i = 0; i < g_count; i++) {
    if (!Member(i, self) || states[i] == 'Z' || Killed(g_pid[i])) continue;
    int fd = (int)syscall(SYS_pidfd_open, g_pid[i], 0);
    if (fd < 0) continue;
    pid_t ppid;
    char state;
    // The parent again, now that the pidfd pins the process: a reused pid
    // belongs to someone else and is left alone.
    int again = ReadStat(proc, g_pid[i], &ppid, &state);
    if (again &&
        (ppid == self || (Find(ppid) >= 0 && g_member[Find(ppid)] == 1)))
      if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, NULL, 0) == 0)
        MarkKilled(g_pid[i]), fresh++;
    close(fd);
  }
  return fresh;
}

int main(int argc, char** argv) {
  int group_first = argc > 1 && strcmp(argv[1], "--group-first") == 0;
  if (group_first) argv++, argc--;
  if (argc < 2) {
    fprintf(stderr, "usage: scankill [--group-first] PROGRAM [ARGS...]\n");
    return 2;
  }
  FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
  if (f) {
    if (fscanf(f, "%ld", &g_pid_max) != 1) g_pid_max = 4194304;
    fclose(f);
  }
  g_killed = calloc((size_t)g_pid_max / 8 + 1, 1);
  if (g_killed == NULL) return 1;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setsid();
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 959000000L;
  if (deadline.tv_nsec >= 1000000000L)
    deadline.tv_sec++, deadline.tv_nsec -= 1000000000L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) ==
         EINTR) {
  }
  // SIGCHLD is left at its default, so nothing reaps the child before this.
  if (group_first) kill(-child, SIGKILL);
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 1;
  pid_t self = getpid();
  for (int pass = 0; pass < 64 && Pass(proc, self) > 0; pass++) {
  }
  alarm(10);  // a member we could not signal must not hold us for long
  while (waitpid(-1, NULL, 0) > 0 || errno == EINTR) {
  }
  return 0;
}
