// The benchmark's launcher: starts one supervisor (keldrune, timeout, ...) and
// watches it from outside, so every supervisor is measured the same way.
//
//   launch [options] -- PROGRAM [ARGUMENTS...]
//
// It records the monotonic time just before the supervisor's execve, the
// moment it exits (a pidfd turns readable), its own CPU time (read from
// /proc/PID/schedstat while it is a zombie, before it is reaped, so none of
// its children's time is in it), its memory while it runs, and optionally:
// when a test tree reports it is ready on a FIFO and when the last process of
// that tree has gone (the FIFO's last writer closed it), how long an Esc
// typed on its terminal takes to bring up the notice, and how many processes
// carrying a token survive the run, and the memory of a companion process
// of the supervisor's (keldrune's guard), which comes to the launcher as an
// orphan, and whether it ends by itself afterwards. Results go to standard
// output as key=value lines.
//
// The launcher is a child subreaper, so every orphan of the run ends up as
// its child; it kills only processes that carry the run's token or descend
// from what it started, by pid, and reaps them all before it exits.
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <inttypes.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int64_t NowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void Die(const char* what) {
  fprintf(stderr, "launch: %s: %s\n", what, strerror(errno));
  exit(2);
}

static void SleepNs(int64_t ns) {
  struct timespec t = {ns / 1000000000, ns % 1000000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Reads a small /proc file into buf (NUL-terminated). Returns its length or -1.
static ssize_t ReadSmall(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  while (have + 1 < size) {
    ssize_t n = read(fd, buf + have, size - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (size_t)n;
  }
  close(fd);
  buf[have] = '\0';
  return (ssize_t)have;
}

static long FieldKb(const char* text, const char* name) {
  const char* p = strstr(text, name);
  if (p == NULL) return -1;
  p += strlen(name);
  while (*p == ' ' || *p == '\t' || *p == ':') p++;
  return strtol(p, NULL, 10);
}

// ---- options ---------------------------------------------------------------

static int opt_pty = 0;
static const char* opt_tty = NULL;  // a terminal of the caller's, not a pty
static int opt_stdout_null = 0;
static long opt_user = -1;
static int64_t opt_limit_ms = 120000;
static int64_t opt_tick_ms = 0;  // memory and cgroup sampling period
static const char* opt_fifo = NULL;
static int64_t opt_esc_at_ms = -1;
static const char* opt_token = NULL;
static int64_t opt_grace_ms = 300;
static int64_t opt_eof_wait_ms = 5000;
static const char* opt_preload = NULL;
static const char* opt_deadline_file = NULL;
static int opt_cg_check = 0;
static const char* opt_smaps_copy = NULL;
static int64_t opt_steady_until_ms = -1;  // CPU samples only up to here
static int64_t opt_pss_until_ms = -1;     // Pss samples only up to here
static const char* opt_companion = NULL;  // the comm of the companion

// Keeps the latest /proc/PID/smaps of the supervisor in a file.
static void CopySmaps(pid_t pid) {
  static char text[1 << 20];
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
  ssize_t n = ReadSmall(path, text, sizeof text);
  if (n <= 0) return;
  int fd = open(opt_smaps_copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, (size_t)n) != n) {
    // A short copy is only a poorer diagnostic.
  }
  close(fd);
}

// ---- the cgroup a keldrune run makes ----------------------------------------

static char g_cgroup_mount[512];

static void FindCgroup2Mount(void) {
  static char text[65536];
  if (ReadSmall("/proc/self/mountinfo", text, sizeof text) < 0) return;
  for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
    // id parent major:minor root mountpoint options [optional...] - fstype
    char* dash = strstr(line, " - ");
    if (dash == NULL || strncmp(dash + 3, "cgroup2 ", 8) != 0) continue;
    char root[512], point[512];
    if (sscanf(line, "%*s %*s %*s %511s %511s", root, point) != 2) continue;
    snprintf(g_cgroup_mount, sizeof g_cgroup_mount, "%s", point);
    return;
  }
}

// True when keldrune.<pid> exists under the cgroup that `pid` is in.
static int CgroupOfRunExists(pid_t pid) {
  if (g_cgroup_mount[0] == '\0') return 0;
  char path[600], text[4096];
  snprintf(path, sizeof path, "/proc/%d/cgroup", (int)pid);
  if (ReadSmall(path, text, sizeof text) < 0) return 0;
  char* line = strstr(text, "0::");
  if (line == NULL) return 0;
  line += 3;
  char* end = strchr(line, '\n');
  if (end) *end = '\0';
  char dir[1200];
  snprintf(dir, sizeof dir, "%s%s/keldrune.%d", g_cgroup_mount,
           strcmp(line, "/") == 0 ? "" : line, (int)pid);
  struct stat st;
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- token scan ------------------------------------------------------------

// Pids of live processes (not zombies: their cmdline is empty) whose command
// line holds the token, other than this launcher.
static int FindTokenHolders(const char* token, pid_t* pids, int max) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) Die("opendir /proc");
  int count = 0;
  struct dirent* entry;
  pid_t self = getpid();
  while ((entry = readdir(proc)) != NULL) {
    if (!isdigit((unsigned char)entry->d_name[0])) continue;
    pid_t pid = (pid_t)atoi(entry->d_name);
    if (pid == self) continue;
    char path[64], cmdline[8192];
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    ssize_t n = ReadSmall(path, cmdline, sizeof cmdline);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; i++)
      if (cmdline[i] == '\0') cmdline[i] = ' ';
    if (strstr(cmdline, token) == NULL) continue;
    if (count < max) pids[count] = pid;
    count++;
  }
  closedir(proc);
  return count;
}

// The first child of this launcher's named `comm`: an orphan of the
// supervisor's that came here, as keldrune's guard does; 0 for none.
static pid_t ChildNamed(const char* comm) {
  static char text[65536];
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
  if (ReadSmall(path, text, sizeof text) <= 0) return 0;
  for (char* word = strtok(text, " \n"); word; word = strtok(NULL, " \n")) {
    char name[64];
    snprintf(path, sizeof path, "/proc/%s/comm", word);
    if (ReadSmall(path, name, sizeof name) <= 0) continue;
    name[strcspn(name, "\n")] = '\0';
    if (strcmp(name, comm) == 0) return (pid_t)atoi(word);
  }
  return 0;
}

static void ReapAll(void) {
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
}

// Children of this launcher still alive: descendants of what it started,
// reparented here because it is a subreaper.
static int KillOwnChildren(void) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return 0;
  int count = 0;
  struct dirent* entry;
  pid_t self = getpid();
  while ((entry = readdir(proc)) != NULL) {
    if (!isdigit((unsigned char)entry->d_name[0])) continue;
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/status", atoi(entry->d_name));
    if (ReadSmall(path, text, sizeof text) <= 0) continue;
    if (FieldKb(text, "PPid:") != self) continue;
    kill((pid_t)atoi(entry->d_name), SIGKILL);
    count++;
  }
  closedir(proc);
  return count;
}

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc; i++) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--") == 0) {
      i++;
      break;
    } else if (strcmp(a, "--pty") == 0) {
      opt_pty = 1;
    } else if (strcmp(a, "--tty") == 0 && v) {
      // As --pty, on the terminal named (a virtual console, say); nothing
      // is read from it or typed on it.
      opt_pty = 1;
      opt_tty = v;
      i++;
    } else if (strcmp(a, "--stdout-null") == 0) {
      opt_stdout_null = 1;
    } else if (strcmp(a, "--cg-check") == 0) {
      opt_cg_check = 1;
    } else if (v == NULL) {
      fprintf(stderr, "launch: %s needs a value\n", a);
      return 2;
    } else if (strcmp(a, "--user") == 0) {
      opt_user = atol(v), i++;
    } else if (strcmp(a, "--limit-ms") == 0) {
      opt_limit_ms = atoll(v), i++;
    } else if (strcmp(a, "--tick-ms") == 0) {
      opt_tick_ms = atoll(v), i++;
    } else if (strcmp(a, "--fifo") == 0) {
      opt_fifo = v, i++;
    } else if (strcmp(a, "--esc-at-ms") == 0) {
      opt_esc_at_ms = atoll(v), i++;
    } else if (strcmp(a, "--token") == 0) {
      opt_token = v, i++;
    } else if (strcmp(a, "--grace-ms") == 0) {
      opt_grace_ms = atoll(v), i++;
    } else if (strcmp(a, "--eof-wait-ms") == 0) {
      opt_eof_wait_ms = atoll(v), i++;
    } else if (strcmp(a, "--preload") == 0) {
      opt_preload = v, i++;
    } else if (strcmp(a, "--steady-until-ms") == 0) {
      opt_steady_until_ms = atoll(v), i++;
    } else if (strcmp(a, "--pss-until-ms") == 0) {
      opt_pss_until_ms = atoll(v), i++;
    } else if (strcmp(a, "--smaps-copy") == 0) {
      opt_smaps_copy = v, i++;
    } else if (strcmp(a, "--companion") == 0) {
      opt_companion = v, i++;
    } else if (strcmp(a, "--deadline-file") == 0) {
      opt_deadline_file = v, i++;
    } else {
      fprintf(stderr, "launch: unknown option %s\n", a);
      return 2;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: launch [options] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  char** program = argv + i;

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Die("PR_SET_CHILD_SUBREAPER");
  if (opt_cg_check) FindCgroup2Mount();

  volatile int64_t* shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Die("mmap");

  int fifo_fd = -1;
  if (opt_fifo) {
    fifo_fd = open(opt_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_fd < 0) Die("open fifo");
  }

  int master = -1;
  char slave_name[128] = "";
  if (opt_tty) {
    snprintf(slave_name, sizeof slave_name, "%s", opt_tty);
  } else if (opt_pty) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) Die("posix_openpt");
    if (grantpt(master) != 0 || unlockpt(master) != 0) Die("grantpt");
    if (ptsname_r(master, slave_name, sizeof slave_name) != 0) Die("ptsname");
    if (opt_user >= 0 && chown(slave_name, (uid_t)opt_user, (gid_t)-1) != 0)
      Die("chown pty");
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }

  // With a pty the launcher plays the login shell: it leads the terminal's
  // session and runs the supervisor as the foreground job, in a process
  // group of its own. So the supervisor's exit does not hang the terminal up
  // (which would SIGHUP whatever it left in its group, hiding survivors), as
  // it does not when run from a shell. Without a pty the supervisor gets a
  // session of its own, away from the terminal the benchmark was started
  // from.
  int slave = -1;
  if (opt_pty) {
    if (setsid() < 0) Die("setsid");
    slave = open(slave_name, O_RDWR | O_CLOEXEC);
    if (slave < 0) Die("open pty");
    if (ioctl(slave, TIOCSCTTY, 0) != 0) Die("TIOCSCTTY");
  }

  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (opt_pty) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);  // tcsetpgrp from a background group
      tcsetpgrp(slave, getpid());
      signal(SIGTTOU, SIG_DFL);
      dup2(slave, 0), dup2(slave, 1), dup2(slave, 2);
    } else {
      setsid();
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
    }
    if (opt_stdout_null) dup2(null, 1);
    if (null > 2) close(null);
    if (opt_preload) setenv("LD_PRELOAD", opt_preload, 1);
    if (opt_deadline_file) setenv("BENCH_DEADLINE_FILE", opt_deadline_file, 1);
    if (opt_user >= 0) {
      if (setgroups(0, NULL) != 0 || setgid((gid_t)opt_user) != 0 ||
          setuid((uid_t)opt_user) != 0)
        _exit(126);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);  // not inherited, but be plain about it
    shared[0] = NowNs();
    execvp(program[0], program);
    _exit(127);
  }

  if (opt_pty) setpgid(pid, pid);  // either side may get there first
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) Die("pidfd_open");

  int64_t t_ready = -1, t_eof = -1, t_exit = -1, t_esc = -1, t_notice = -1;
  int64_t t_term = -1;
  long hwm_kb = -1, rss_kb = -1, pss_kb = -1;
  long companion_hwm_kb = -1, companion_pss_kb = -1;
  int cg_seen = 0, limited = 0, samples = 0;
  int64_t cpu_first_t = -1, cpu_first = -1, cpu_last_t = -1, cpu_last = -1;
  char tail[256] = "";  // the end of the terminal output so far

  // Wait for the exec stamp so the schedule below starts from it.
  int64_t t_fork = NowNs();
  while (shared[0] == 0 && NowNs() - t_fork < 5000000000LL) sched_yield();
  int64_t t_exec = shared[0] ? shared[0] : t_fork;
  int64_t next_tick = opt_tick_ms > 0 ? t_exec + opt_tick_ms * 1000000 : -1;
  int64_t limit_at = t_exec + opt_limit_ms * 1000000;
  int64_t esc_at = opt_esc_at_ms >= 0 ? t_exec + opt_esc_at_ms * 1000000 : -1;

  while (t_exit < 0) {
    int64_t now = NowNs();
    if (now >= limit_at && !limited) {
      kill(pid, SIGKILL);  // our own child, by its pid
      limited = 1;
    }
    if (esc_at >= 0 && t_esc < 0 && now >= esc_at) {
      if (write(master, "\x1b", 1) == 1) t_esc = NowNs();
    }
    if (next_tick >= 0 && now >= next_tick) {
      char path[64], text[8192];
      snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
      if (ReadSmall(path, text, sizeof text) > 0) {
        long h = FieldKb(text, "VmHWM:"), r = FieldKb(text, "VmRSS:");
        if (h >= 0) hwm_kb = h, rss_kb = r, samples++;
      }
      // Pss depends on who else maps the same pages at the moment: a sample
      // taken while runs started alongside are all still alive compares
      // like with like.
      snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
      if ((opt_pss_until_ms < 0 || pss_kb < 0 ||
           now - t_exec <= opt_pss_until_ms * 1000000) &&
          ReadSmall(path, text, sizeof text) > 0) {
        long p = FieldKb(text, "Pss:");
        if (p >= 0) pss_kb = p;
      }
      pid_t companion = opt_companion ? ChildNamed(opt_companion) : 0;
      if (companion > 0) {
        snprintf(path, sizeof path, "/proc/%d/status", (int)companion);
        long h = ReadSmall(path, text, sizeof text) > 0
                     ? FieldKb(text, "VmHWM:")
                     : -1;
        if (h > companion_hwm_kb) companion_hwm_kb = h;
        snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)companion);
        if ((opt_pss_until_ms < 0 || companion_pss_kb < 0 ||
             now - t_exec <= opt_pss_until_ms * 1000000) &&
            ReadSmall(path, text, sizeof text) > 0) {
          long p = FieldKb(text, "Pss:");
          if (p >= 0) companion_pss_kb = p;
        }
      }
      if (opt_smaps_copy) CopySmaps(pid);
      if (opt_cg_check && !cg_seen) cg_seen = CgroupOfRunExists(pid);
      // CPU time while it only waits: samples from 1.5 s on, past the start.
      if (now - t_exec >= 1500000000LL &&
          (opt_steady_until_ms < 0 ||
           now - t_exec <= opt_steady_until_ms * 1000000)) {
        snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
        if (ReadSmall(path, text, sizeof text) > 0) {
          if (cpu_first_t < 0) cpu_first_t = now, cpu_first = atoll(text);
          cpu_last_t = now, cpu_last = atoll(text);
        }
      }
      while (next_tick <= now) next_tick += opt_tick_ms * 1000000;
    }
    int64_t wake = limit_at;
    if (esc_at >= 0 && t_esc < 0 && esc_at < wake) wake = esc_at;
    if (next_tick >= 0 && next_tick < wake) wake = next_tick;
    int timeout_ms = (int)((wake - now + 999999) / 1000000);
    if (timeout_ms < 0) timeout_ms = 0;
    if (limited) timeout_ms = 100;

    struct pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = (struct pollfd){pidfd, POLLIN, 0};
    int master_at = -1, fifo_at = -1;
    if (master >= 0)
      master_at = nfds, fds[nfds++] = (struct pollfd){master, POLLIN, 0};
    if (fifo_fd >= 0)
      fifo_at = nfds, fds[nfds++] = (struct pollfd){fifo_fd, POLLIN, 0};
    int n = poll(fds, (nfds_t)nfds, timeout_ms);
    if (n < 0 && errno != EINTR) Die("poll");
    int64_t woke = NowNs();
    if (n <= 0) continue;
    if (master_at >= 0 && fds[master_at].revents) {
      char buf[4096];
      ssize_t got = read(master, buf, sizeof buf - 1);
      if (got > 0) {
        buf[got] = '\0';
        // Keep a window across reads so a split line is still found.
        char joined[4096 + 256];
        snprintf(joined, sizeof joined, "%s%s", tail, buf);
        if (t_esc >= 0 && t_notice < 0 &&
            strstr(joined, "will run indefinitely")) {
          t_notice = woke;
          kill(pid, SIGTERM);  // ends the supervisor and, through it, its tree
          t_term = NowNs();
        }
        size_t len = strlen(joined);
        size_t keep = len > 64 ? 64 : len;
        memcpy(tail, joined + len - keep, keep);
        tail[keep] = '\0';
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(master);  // every slave closed (EIO)
        master = -1;
      }
    }
    if (fifo_at >= 0 && fds[fifo_at].revents) {
      char buf[256];
      ssize_t got = read(fifo_fd, buf, sizeof buf);
      if (got > 0) {
        if (t_ready < 0) t_ready = woke;
      } else if (got == 0) {
        if (t_eof < 0) t_eof = woke;
        close(fifo_fd);
        fifo_fd = -1;
      }
    }
    if (fds[0].revents) t_exit = woke;
  }

  // A zombie now: its own CPU time is final and not yet merged into ours.
  siginfo_t info;
  memset(&info, 0, sizeof info);
  while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  char path[64], text[4096];
  long long cpu_ns = -1, utime = -1, stime = -1;
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
  if (ReadSmall(path, text, sizeof text) > 0) cpu_ns = atoll(text);
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (ReadSmall(path, text, sizeof text) > 0) {
    char* p = strrchr(text, ')');
    // After the command: state(3) ppid ... utime is field 14, stime 15.
    if (p &&
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld",
               &utime, &stime) != 2)
      utime = stime = -1;
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }

  // The tree may outlive the supervisor by a little (a kill in flight).
  if (fifo_fd >= 0 && t_ready >= 0) {
    int64_t until = NowNs() + opt_eof_wait_ms * 1000000;
    while (t_eof < 0 && NowNs() < until) {
      struct pollfd f = {fifo_fd, POLLIN, 0};
      int left = (int)((until - NowNs()) / 1000000) + 1;
      if (poll(&f, 1, left) > 0) {
        int64_t woke = NowNs();
        char buf[256];
        ssize_t got = read(fifo_fd, buf, sizeof buf);
        if (got == 0) t_eof = woke;
      }
      ReapAll();
    }
  }
  ReapAll();

  // The companion ends by itself once the supervisor has told it that the
  // run is over; one still there after a while is counted, then ended as a
  // survivor.
  int companion_left = 0;
  if (opt_companion) {
    int64_t by = NowNs() + 2000000000LL;
    while ((companion_left = ChildNamed(opt_companion) > 0) && NowNs() < by) {
      SleepNs(5000000);
      ReapAll();
    }
  }

  int survivors = -1;
  if (opt_token) {
    SleepNs(opt_grace_ms * 1000000);
    ReapAll();
    pid_t found[4096];
    survivors = FindTokenHolders(opt_token, found, 4096);
    // They carry this run's token: ours to end.
    int64_t until = NowNs() + 5000000000LL;
    int left = survivors;
    while (left > 0 && NowNs() < until) {
      int k = left < 4096 ? left : 4096;
      for (int j = 0; j < k; j++) kill(found[j], SIGKILL);
      SleepNs(20000000);
      ReapAll();
      left = FindTokenHolders(opt_token, found, 4096);
    }
  }
  // Anything else reparented here descends from what we started.
  int64_t until = NowNs() + 3000000000LL;
  int strays = 0;
  for (;;) {
    ReapAll();
    errno = 0;
    if (waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD) break;
    if (NowNs() > until) break;
    strays += KillOwnChildren();
    SleepNs(20000000);
  }

  int64_t deadlines[64][3];
  int deadline_count = 0;
  if (opt_deadline_file) {
    int fd = open(opt_deadline_file, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      int64_t buf[1 + 64 * 3];
      ssize_t got = read(fd, buf, sizeof buf);
      close(fd);
      if (got >= (ssize_t)sizeof(int64_t)) {
        deadline_count = (int)buf[0];
        if (deadline_count > 64) deadline_count = 64;
        memcpy(deadlines, buf + 1, sizeof deadlines);
      }
    }
  }

  printf("pid=%d\n", (int)pid);
  printf("t_exec=%" PRId64 "\n", t_exec);
  printf("t_exit=%" PRId64 "\n", t_exit);
  printf("wall_ns=%" PRId64 "\n", t_exit - t_exec);
  if (WIFEXITED(status)) printf("exit=%d\n", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) printf("signal=%d\n", WTERMSIG(status));
  printf("limited=%d\n", limited);
  printf("cpu_ns=%lld\n", cpu_ns);
  printf("utime_ticks=%lld\nstime_ticks=%lld\n", utime, stime);
  printf("ru_cpu_us=%lld\n",
         (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
             usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  printf("hwm_kb=%ld\nrss_kb=%ld\npss_kb=%ld\nmem_samples=%d\n", hwm_kb, rss_kb,
         pss_kb, samples);
  if (opt_cg_check) printf("cg_seen=%d\n", cg_seen);
  if (opt_companion)
    printf("companion_hwm_kb=%ld\ncompanion_pss_kb=%ld\ncompanion_left=%d\n",
           companion_hwm_kb, companion_pss_kb, companion_left);
  if (cpu_last_t > cpu_first_t) {
    printf("steady_ns=%" PRId64 "\n", cpu_last_t - cpu_first_t);
    printf("steady_cpu_ns=%" PRId64 "\n", cpu_last - cpu_first);
  }
  if (t_ready >= 0) printf("t_ready=%" PRId64 "\n", t_ready);
  if (t_eof >= 0) printf("t_eof=%" PRId64 "\n", t_eof);
  if (t_esc >= 0) printf("t_esc=%" PRId64 "\n", t_esc);
  if (t_notice >= 0) printf("t_notice=%" PRId64 "\n", t_notice);
  if (t_term >= 0) printf("t_term=%" PRId64 "\n", t_term);
  if (opt_token) printf("survivors=%d\n", survivors);
  printf("strays=%d\n", strays);
  for (int d = 0; d < deadline_count; d++)
    printf("sleep=%" PRId64 ",%" PRId64 ",%" PRId64 "\n", deadlines[d][0],
           deadlines[d][1], deadlines[d][2]);
  return 0;
}
