/*
 * Wraps the Linux calls that the rest of the platform code shares: signal sets and dispositions,
 * descriptors, monotonic waits, /proc parsing and process handles. Text and lists are built in
 * small fixed buffers on the stack, with no heap or stdio, which suits callers in a signal handler
 * or a freshly forked child. Deadlines are absolute values of NowNs or NowMs, so an interrupted
 * wait works out again what is left. A process is opened as a pidfd plus the start time from its
 * stat line, and later signalled, polled and closed through that record. Where the kernel lacks
 * close_range or pidfds, a loop over descriptors and plain kill take over.
 */
#include "platform/sys/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>

#ifndef SYS_close_range
// Headers older than these calls lack the names. A kernel without the call fails with ENOSYS,
// which sends the users below to their fallbacks.
#define SYS_close_range 436
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace sys {

namespace {

// Signals the process group of a pidfd's process (Linux 6.9).
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;
// Until the kernel turns them down.
volatile sig_atomic_t g_group_signals = 1;

// Where a loop that closes descriptors one by one, for want of
// close_range, stops: the limit on open files, but not past what a start
// may spend on closing them.
int CloseLoopEnd() {
  // A limit of 1024 gives 1024; an unlimited one leaves the cap of 65536, and so does a failing
  // getrlimit.
  rlimit limit;
  int highest = 1 << 16;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < static_cast<rlim_t>(highest))
    highest = static_cast<int>(limit.rlim_cur);
  return highest;
}

}  // namespace

sigset_t AllSignals() {
  sigset_t all;
  sigfillset(&all);
  return all;
}

sigset_t OneSignal(int signal_number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  return one;
}

// Puts each signal back to its default except the `count` numbers listed in `ignored`, which
// become ignored. With a count of 0 the list is not read.
void DefaultSignals(const int* ignored, int count) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction ignore = default_action;
  ignore.sa_handler = SIG_IGN;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    bool ignores = false;
    for (int i = 0; i < count; ++i) ignores = ignores || ignored[i] == s;
    // Fails only for the numbers the C library keeps for itself.
    sigaction(s, ignores ? &ignore : &default_action, nullptr);
  }
  // The mask is emptied last: a signal that was pending while blocked is delivered here, and must
  // meet the new disposition, not a handler inherited across a fork.
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
}

bool NullStandardStreams() {
  int null = OpenAt(AT_FDCWD, "/dev/null", O_RDWR);
  if (null < 0) return false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // If a standard stream was closed, the open itself may have landed on it. dup2 onto the same
    // number would leave close-on-exec set, so the flag is cleared by hand and the stream survives
    // exec.
    if (fd == null)
      fcntl(fd, F_SETFD, 0);
    else
      RetryEintr([&] { return dup2(null, fd); });
  }
  // At 2 or below, the descriptor is itself one of the streams and has to stay open.
  if (null > STDERR_FILENO) close(null);
  return true;
}

bool NullAt(int fd) {
  int null = OpenAt(AT_FDCWD, "/dev/null", O_RDWR);
  if (null < 0) return false;
  // dup3 refuses equal numbers, and when the open landed on `fd` the place is already held, with
  // close-on-exec set by OpenAt.
  if (null != fd) {
    dup3(null, fd, O_CLOEXEC);
    close(null);
  }
  return true;
}

void CloseFrom(int lowest) {
  if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0)
    return;
  for (int fd = lowest, end = CloseLoopEnd(); fd < end; ++fd) close(fd);
}

// Closes every descriptor not listed, in any order and with duplicates or negative entries
// allowed; there is room for sixteen distinct ones. The kept numbers are sorted, the gaps between
// them closed as ranges, and a failing range call hands over to a loop.
void CloseAllBut(const int* keep, int count) {
  // In order, each once, so that the gaps between them are ranges.
  constexpr int kMost = 16;
  int kept[kMost];
  int n = 0;
  for (int i = 0; i < count && n < kMost; ++i) {
    if (keep[i] < 0) continue;
    // Insertion sort: finds the place from the top, drops a duplicate, then shifts the larger ones
    // up.
    int at = n;
    while (at > 0 && kept[at - 1] > keep[i]) --at;
    if (at > 0 && kept[at - 1] == keep[i]) continue;
    for (int j = n; j > at; --j) kept[j] = kept[j - 1];
    kept[at] = keep[i];
    ++n;
  }
  // Keeping {5, 3, 3} gives 3 and 5, so the ranges are 0 to 2, 4 to 4, and 6 upwards. An empty gap
  // is skipped, since `to - 1` would lie below `from` and the call would fail.
  unsigned from = 0;
  bool ranges = true;
  for (int i = 0; i < n && ranges; ++i) {
    unsigned to = static_cast<unsigned>(kept[i]);
    ranges = to == from || syscall(SYS_close_range, from, to - 1, 0U) == 0;
    from = to + 1;
  }
  if (ranges && syscall(SYS_close_range, from, ~0U, 0U) == 0) return;
  // Starts again from 0 even if some ranges were closed; closing a closed number merely fails.
  for (int fd = 0, i = 0, end = CloseLoopEnd(); fd < end; ++fd) {
    while (i < n && kept[i] < fd) ++i;
    if (i < n && kept[i] == fd) continue;
    close(fd);
  }
}

// Leaves -1 behind, so a second call does nothing and cannot close a number reused since.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

int OpenAt(int directory_fd, const char* path, int flags) {
  return RetryEintr(
      [&] { return openat(directory_fd, path, flags | O_CLOEXEC); });
}

int CreateAt(int directory_fd, const char* path, int flags, mode_t mode) {
  return RetryEintr(
      [&] { return openat(directory_fd, path, flags | O_CLOEXEC, mode); });
}

// Carries on after a short write. On false, part of the data may already have been written.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = RetryEintr([&] { return write(fd, bytes, size); });
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* text) {
  return WriteAll(fd, text, std::strlen(text));
}

void Say(const char* line) { WriteAll(STDERR_FILENO, line); }

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t NowMs() { return NowNs() / 1000000; }

void SleepMs(int64_t milliseconds) {
  struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000};
  // nanosleep stores the unslept time back in `left`, so a signal resumes the sleep instead of
  // restarting it.
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

int PollUntil(pollfd* fds, nfds_t count, int64_t deadline_ms) {
  for (;;) {
    int64_t left = deadline_ms - NowMs();
    // Once the deadline has passed this returns 0 without polling, even if a descriptor is ready.
    if (left <= 0) return 0;
    int ready =
        poll(fds, count, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return ready;
    // A timeout that ended a little early on the clock's reading, or a
    // signal: the deadline decides.
  }
}

// Tries waitpid at least once, even when the deadline has passed, then again about every 2 ms.
// False means the deadline came or waitpid failed, as it does for a process that is not our child.
bool ReapUntil(pid_t pid, int64_t deadline_ms, int* status) {
  for (;;) {
    pid_t reaped = RetryEintr([&] { return waitpid(pid, status, WNOHANG); });
    if (reaped == pid) return true;
    if (reaped < 0 || NowMs() >= deadline_ms) return false;
    PollUntil(nullptr, 0, std::min(deadline_ms, NowMs() + 2));
  }
}

bool TakeRealTimePriority() {
  struct sched_param priority = {};
  priority.sched_priority = 1;
  // Reset on fork gives children the ordinary policy, so only the caller runs ahead of other
  // processes.
  return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &priority) == 0;
}

bool ParseNumber(const char* text, std::size_t length, int* value) {
  // Nine digits at most, so the largest result, 999999999, fits an int without an overflow check.
  if (length == 0 || length > 9) return false;
  int number = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + (text[i] - '0');
  }
  *value = number;
  return true;
}

bool ParsePid(const char* text, std::size_t length, pid_t* pid) {
  int value;
  // Zero is refused because kill would take it for the caller's own process group.
  if (!ParseNumber(text, length, &value) || value <= 0) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// For a name made of the prefix, a pid and a rest, returns the rest if no process has that pid.
// With prefix "run-", "run-1234.sock" yields ".sock" once 1234 is gone. The result points into
// `name`.
const char* LeftoverOfGoneOwner(const char* name, const char* prefix) {
  std::size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0) return nullptr;
  const char* digits = name + length;
  std::size_t count = std::strspn(digits, "0123456789");
  pid_t owner;
  if (!ParsePid(digits, count, &owner) || owner == getpid()) return nullptr;
  // Only ESRCH proves the owner gone; EPERM means it exists under another user.
  if (kill(owner, 0) == 0 || errno != ESRCH) return nullptr;
  return digits + count;
}

// Digits come out lowest first and are then reversed: 507 is gathered as 7, 0, 5. `out` needs room
// for 11 bytes, ten digits and the terminator.
std::size_t DecimalText(unsigned value, char* out) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (std::size_t at = 0; at < count; ++at) out[at] = digits[count - 1 - at];
  out[count] = '\0';
  return count;
}

void PidPath(pid_t pid, const char* suffix, char* out) {
  std::size_t at = DecimalText(pid > 0 ? static_cast<unsigned>(pid) : 0, out);
  // `out` must hold 32 bytes; a longer suffix is cut so that the terminator fits.
  for (int i = 0; suffix[i] != '\0' && at < 31; ++i) out[at++] = suffix[i];
  out[at] = '\0';
}

// Reads the fields after the command name, which may hold spaces and ')':
// "pid (comm) S ppid pgrp session tty_nr ... num_threads(20) itrealvalue
// starttime(22) ... sigignore(33) sigcatch(34) ...". A field that is not
// kept may be as large as 2^64 - 1 (an unlimited rsslim), and is read up to
// that.
bool ReadProcessStat(int proc_fd, pid_t pid, ProcessStat* stat) {
  char path[32];
  PidPath(pid, "/stat", path);
  int fd = OpenAt(proc_fd, path, O_RDONLY);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = RetryEintr([&] { return pread(fd, text, sizeof text, 0); });
  close(fd);
  if (n <= 0) return false;
  // Searches from the end, since the command name may itself contain ')'.
  ssize_t at = n - 1;
  while (at >= 0 && text[at] != ')') --at;
  if (at < 0 || at + 4 >= n || text[at + 1] != ' ' || text[at + 3] != ' ')
    return false;
  stat->state = text[at + 2];
  at += 4;
  for (int field = 4;; ++field) {
    // Priority and nice may be negative, and so may the terminal's number
    // for a pseudo-terminal past the first half million.
    bool negative = at < n && text[at] == '-';
    if (negative) ++at;
    ssize_t digits = at;
    uint64_t value = 0;
    while (at < n && text[at] >= '0' && text[at] <= '9') {
      uint64_t digit = static_cast<uint64_t>(text[at++] - '0');
      // Sticks at UINT64_MAX instead of wrapping round.
      value =
          value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    // A number must be followed by a space, so one cut off at the end of the buffer is never taken
    // as whole. Fields stored before a failure stay in `stat`.
    if (at == digits || at >= n || text[at] != ' ') return false;
    ++at;
    if (field == 4) {
      if (value > INT_MAX) return false;
      stat->ppid = static_cast<pid_t>(value);
    } else if (field == 5) {
      stat->group = static_cast<pid_t>(std::min<uint64_t>(value, INT_MAX));
    } else if (field == 6) {
      stat->session = static_cast<pid_t>(std::min<uint64_t>(value, INT_MAX));
    } else if (field == 7) {
      // The kernel prints its 32-bit number as a signed int.
      uint32_t number = static_cast<uint32_t>(value);
      // "-5" is read as 5 and becomes 4294967291, the same 32 bits.
      stat->terminal = negative ? 0u - number : number;
    } else if (field == 20) {
      stat->threads = static_cast<int>(std::min<uint64_t>(value, INT_MAX));
    } else if (field == 22) {
      stat->start = value;
    } else if (field == 33) {
      stat->ignored = static_cast<uint32_t>(value);
    } else if (field == 34) {
      stat->caught = static_cast<uint32_t>(value);
      return true;
    }
  }
}

uint32_t TerminalNumber(dev_t device) {
  // The kernel's new_encode_dev: the minor's low byte, the major, then the
  // rest of the minor.
  uint32_t major_number = major(device), minor_number = minor(device);
  // Major 136, minor 300: 44 + 34816 + 1048576 = 1083436, the layout of stat's field 7.
  return (minor_number & 0xffu) | (major_number << 8) |
         ((minor_number & ~0xffu) << 12);
}

// glibc before 2.36 has no wrappers for these.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal_number) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

int PidfdSignalGroup(int pidfd, int signal_number) {
  if (!g_group_signals) {
    errno = EINVAL;
    return -1;
  }
  int result =
      static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number,
                               nullptr, kPidfdSignalProcessGroup));
  // EINVAL is taken to mean the kernel does not know the flag; later calls then fail at once with
  // the same errno.
  if (result != 0 && errno == EINVAL) g_group_signals = 0;
  return result;
}

bool OpenProcess(int proc_fd, pid_t pid, ProcessRef* process,
                 ProcessStat* stat) {
  *process = ProcessRef{};
  process->pid = pid;
  // Opened before stat is read: if the pid is reused in between, the pidfd still names the process
  // that ended, and a signal through it cannot reach the newcomer.
  process->pidfd = PidfdOpen(pid);
  if (process->pidfd < 0 && errno != ENOSYS) return false;
  if (!ReadProcessStat(proc_fd, pid, stat)) {
    // Short of descriptors is said as such: the process may well live.
    int error = errno == EMFILE || errno == ENFILE ? errno : ESRCH;
    // The error is picked beforehand because closing may change errno.
    CloseProcess(process);
    errno = error;
    return false;
  }
  process->start = stat->start;
  return true;
}

int SignalProcess(const ProcessRef& process, int signal_number) {
  return process.pidfd >= 0 ? PidfdSendSignal(process.pidfd, signal_number)
                            : kill(process.pid, signal_number);
}

// A pidfd turns readable when its process ends, even before it is reaped, so a poll returning 0
// means it runs. Without a pidfd the answer is always true.
bool StillRuns(const ProcessRef& process) {
  if (process.pidfd < 0) return true;
  pollfd ended = {process.pidfd, POLLIN, 0};
  return RetryEintr([&] { return poll(&ended, 1, 0); }) == 0;
}

void CloseProcess(ProcessRef* process) { CloseFd(&process->pidfd); }

}  // namespace sys
