// The process tree module's small shared helpers: system calls retried on
// EINTR, pidfds, the reading of /proc/<pid>/stat and reaping. All are
// async-signal-safe.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/tree/internal.h"
#include "platform/window/window.h"

namespace process_tree {

bool g_group_signals = true;
alignas(8) char g_directory_buffer[32768];

// glibc before 2.36 has no wrappers for these.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal_number) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// close() is not retried: on Linux the descriptor is gone even after EINTR.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int OpenAt(int directory_fd, const char* path, int flags) {
  int fd;
  do {
    fd = openat(directory_fd, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Control files take a value in one write.
bool WriteValue(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  ssize_t n;
  do {
    n = write(fd, text, length);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(length);
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(long milliseconds) {
  struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

// Decimal digits only, no sign, no overflow past pid_t.
bool ParsePid(const char* text, std::size_t length, pid_t* pid) {
  if (length == 0 || length > 9) return false;
  pid_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *pid = value;
  return value > 0;
}

// Writes `pid` in decimal followed by `suffix` into `out`, which holds 32.
void PidPath(pid_t pid, const char* suffix, char* out) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && count < 11);
  int at = 0;
  while (count > 0) out[at++] = digits[--count];
  for (int i = 0; suffix[i] != '\0' && at < 31; ++i) out[at++] = suffix[i];
  out[at] = '\0';
}

// Reads the fields after the command name, which may hold spaces and ')':
// "pid (comm) S ppid pgrp ... num_threads(20) itrealvalue starttime(22) ...".
bool ReadProcessStat(int proc_fd, pid_t pid, ProcessStat* stat) {
  char path[32];
  PidPath(pid, "/stat", path);
  int fd = OpenAt(proc_fd, path, O_RDONLY);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = ReadAt(fd, text, sizeof text, 0);
  close(fd);
  if (n <= 0) return false;
  ssize_t at = n - 1;
  while (at >= 0 && text[at] != ')') --at;
  if (at < 0 || at + 4 >= n || text[at + 1] != ' ' || text[at + 3] != ' ')
    return false;
  stat->state = text[at + 2];
  at += 4;
  for (int field = 4;; ++field) {
    if (at < n && text[at] == '-') ++at;  // priority and nice may be negative
    ssize_t digits = at;
    uint64_t value = 0;
    while (at < n && text[at] >= '0' && text[at] <= '9') {
      if (value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
    }
    if (at == digits || at >= n || text[at] != ' ') return false;
    ++at;
    if (field == 4) {
      // 0 for a parent outside our pid namespace.
      if (value > INT_MAX) return false;
      stat->ppid = static_cast<pid_t>(value);
    } else if (field == 5) {
      stat->group = static_cast<pid_t>(std::min<uint64_t>(value, INT_MAX));
    } else if (field == 6) {
      stat->session = static_cast<pid_t>(std::min<uint64_t>(value, INT_MAX));
    } else if (field == 20) {
      stat->threads = static_cast<int>(std::min<uint64_t>(value, INT_MAX));
    } else if (field == 22) {
      stat->start = value;
      return true;
    }
  }
}

// A process whose last thread has ended. A zombie leader whose other
// threads still run shows 'Z' too, so the thread count must be down to it.
bool Ended(const ProcessStat& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1;
}

bool ReapExited() {
  for (int reaped = 0; reaped < kReapBatch;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ++reaped;
      if (pid == g_child) {
        g_child_reaped = 1;
        WindowRelease();  // ended by itself: its window goes too
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return true;
  }
  return false;
}

}  // namespace process_tree
