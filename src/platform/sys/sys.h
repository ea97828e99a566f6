// The small Linux helpers every module of the platform uses, written once
// here: system calls retried on EINTR, owned descriptors and clean-up, the
// standard streams, keldrune's own lines on standard error, the monotonic
// clock and waits to a deadline, directory entries, pids, the reading of
// /proc/<pid>/stat, the leftovers of a supervisor that is gone, pidfds, and
// references to a process that a signal reaches and no other.
//
// Every helper here is async-signal-safe: raw system calls, no allocation,
// no locks, no stdio. The fatal-signal handlers, the forked child before
// exec and the exit hooks may all use them. ScopeExit is as safe as the
// clean-up it is given. errno means something only after a failure a
// helper reports; a caller that must keep errno (a handler, say) holds an
// ErrnoKeeper.
#ifndef KELDRUNE_PLATFORM_SYS_SYS_H_
#define KELDRUNE_PLATFORM_SYS_SYS_H_

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sys {

// ---- Errors and clean-up ----------------------------------------------------

// Calls `call` (a system call returning -1 and errno on failure) again for
// as long as it fails with EINTR, and returns its last result.
template <typename Call>
auto RetryEintr(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Puts errno back as it was when the keeper was made: for the signal
// handlers and for calls whose contract keeps errno.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Runs a clean-up when the scope is left, whichever way, unless dismissed:
//   sys::ScopeExit undo([&] { TreeAbandon(); });
template <typename CleanUp>
class ScopeExit {
 public:
  explicit ScopeExit(CleanUp clean_up) : clean_up_(std::move(clean_up)) {}
  ~ScopeExit() {
    if (armed_) clean_up_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The clean-up is not wanted after all: the work succeeded.
  void Dismiss() { armed_ = false; }

 private:
  CleanUp clean_up_;
  bool armed_ = true;
};

// Every signal, and one signal alone, as sets to hold.
sigset_t AllSignals();
sigset_t OneSignal(int signal_number);

// Holds `signals` blocked (on top of those already blocked) for as long as
// it lives, then gives the mask back as it found it.
class SignalsHeld {
 public:
  explicit SignalsHeld(const sigset_t& signals) {
    sigprocmask(SIG_BLOCK, &signals, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// Closes *fd, if open, and sets it to -1. close() is not retried: on Linux
// the descriptor is gone even when it reports EINTR.
void CloseFd(int* fd);

// An owned descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { CloseFd(&fd_); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    CloseFd(&fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// openat() with O_CLOEXEC added, retried on EINTR. `directory_fd` may be
// AT_FDCWD. Returns the descriptor, or -1 with errno.
int OpenAt(int directory_fd, const char* path, int flags);
// OpenAt for a file it may create (O_CREAT in `flags`) with `mode`.
int CreateAt(int directory_fd, const char* path, int flags, mode_t mode);

// Writes all `size` bytes, however many writes that takes. False, with
// errno, when a write fails or writes nothing.
bool WriteAll(int fd, const void* data, std::size_t size);
// The text up to its NUL; a control file of the kernel's takes a value so.
bool WriteAll(int fd, const char* text);

// ---- Directory entries ------------------------------------------------------

// Calls visit(name, type) for each entry of the directory open at `fd`, from
// where its offset stands, reading with the raw getdents64 into `buffer`
// (8-byte aligned), since opendir allocates. `type` is the entry's DT_*
// value. Returns 0, or the errno of a failed read.
template <typename Visit>
int ForEachEntry(int fd, char* buffer, std::size_t size, Visit visit) {
  for (;;) {
    long n =
        RetryEintr([&] { return syscall(SYS_getdents64, fd, buffer, size); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), name.
    for (long offset = 0; offset + 19 < n;) {
      const char* entry = buffer + offset;
      unsigned short length;
      std::memcpy(&length, entry + 16, sizeof length);
      if (length == 0) break;
      offset += length;
      visit(entry + 19, static_cast<unsigned char>(entry[18]));
    }
  }
}

// /dev/null at descriptor `fd`, close-on-exec, in place of whatever was
// there: a standard stream the program was started without, held so that
// no file the platform opens takes its place, or standard output given
// up. False, with errno, when /dev/null cannot be opened.
bool NullAt(int fd);

// /dev/null under standard input, output and error, none of them
// close-on-exec: a forked child's streams before it runs a program that
// must not reach the supervisor's terminal, or before a program lets go
// of its own. False, with errno, when /dev/null cannot be opened.
bool NullStandardStreams();

// Closes every descriptor from `lowest` up: a forked child's step before it
// runs, or becomes, a process that may outlive the supervisor (a tmux
// server, a watcher), which must hold nothing of the supervisor's or of
// whoever started it. close_range (Linux 5.11), else one close each up to
// the limit on open files.
void CloseFrom(int lowest);

// Closes every descriptor but the `count` (at most 16) that `keep` names:
// the same step for a process forked to outlive the supervisor that keeps
// a few of its descriptors where they are (the guard). close_range over the
// gaps, else one close each up to the limit on open files.
void CloseAllBut(const int* keep, int count);

// Every signal's disposition back to the default and the mask emptied: a
// forked child's first step before it runs another program, so that none
// of the supervisor's handlers, ignored signals or mask reach it (exec
// would reset the handlers, but not what is ignored or blocked). The
// `count` signals that `ignored` names are ignored instead; a process that
// must not be stopped or ended by its terminal's signals sets them so
// while it still holds every signal.
void DefaultSignals(const int* ignored = nullptr, int count = 0);

// Writes `line` (ended by its line feed) on standard error: one of
// keldrune's own messages, beside whatever the program writes there.
void Say(const char* line);

// ---- The clock and waits ----------------------------------------------------

// Milliseconds on the monotonic clock: a change of the wall clock neither
// stretches nor shortens a wait measured by it. Every deadline is on it.
int64_t NowMs();
// The same clock in nanoseconds, for DosSleep: its slices must end neither
// short nor a millisecond late, which whole milliseconds cannot promise.
int64_t NowNs();

// Sleeps at least `milliseconds`, however many signals come meanwhile.
void SleepMs(int64_t milliseconds);

// poll() until the absolute `deadline_ms` (on NowMs), retried on EINTR
// with the time that is left, so a signal never shortens or stretches the
// wait. With `count` 0 it sleeps until the deadline. Returns poll's number
// of ready entries, 0 once the deadline has passed (without a poll, if it
// had passed already), or -1 with errno when poll fails otherwise.
int PollUntil(pollfd* fds, nfds_t count, int64_t deadline_ms);

// Reaps the child `pid` once it has exited, looking every few milliseconds
// until the absolute `deadline_ms` (on NowMs). True, with its wait status
// in *status, when it was reaped; false when the deadline came first or
// it cannot be waited for. The caller decides what becomes of a child
// that outlived the deadline.
bool ReapUntil(pid_t pid, int64_t deadline_ms, int* status);

// The lowest real-time priority (SCHED_RR, 1), where the caller may take
// it (root, or a user whose RLIMIT_RTPRIO allows it): a process that sleeps
// nearly all the time but must run when its time comes, even beside a tree
// that forks as fast as it can. What it forks from then on starts with the
// ordinary policy (reset on fork). False where it may not.
bool TakeRealTimePriority();

// ---- Numbers and pids -------------------------------------------------------

// Decimal digits only: no sign, no blank, one to nine digits, so the value
// always fits an int.
bool ParseNumber(const char* text, std::size_t length, int* value);

// A pid as the kernel writes one: ParseNumber, and above 0.
bool ParsePid(const char* text, std::size_t length, pid_t* pid);

// Writes `value` in decimal into `out`, which holds 11, and a NUL after it.
// Returns the number of digits.
std::size_t DecimalText(unsigned value, char* out);

// Writes `pid` in decimal followed by `suffix` into `out`, which holds 32:
// a path under /proc such as "123/stat".
void PidPath(pid_t pid, const char* suffix, char* out);

// Calls visit(pid) for each pid in what `fd` reads from where its offset
// stands: decimal pids separated by blanks or line ends, as the kernel
// writes /proc/<pid>/task/<tid>/children and cgroup.procs, read through
// `buffer`. Returns 0 when every pid was read, the errno of a read that
// failed, or -1 when a number was no pid (too long, or cut off at the end).
template <typename Visit>
int ForEachPidIn(int fd, char* buffer, std::size_t size, Visit visit) {
  int result = 0;
  pid_t value = 0;
  int digits = 0;
  for (;;) {
    ssize_t n = RetryEintr([&] { return read(fd, buffer, size); });
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c >= '0' && c <= '9') {
        // Nine digits at most, as ParseNumber takes: a longer number is no
        // pid.
        if (digits < 9) {
          value = value * 10 + (c - '0');
          ++digits;
        } else {
          result = -1;
        }
        continue;
      }
      if (digits > 0 && value > 0) visit(value);
      value = 0;
      digits = 0;
    }
  }
  // The kernel ends every pid with a blank or a line end.
  return digits > 0 ? -1 : result;
}

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  pid_t ppid;  // 0 for a parent outside our pid namespace
  pid_t group;
  pid_t session;
  char state;
  int threads;
  // With the pid, it names the process: a pid comes round again only after
  // every other pid has been handed out, which takes more than a tick.
  uint64_t start;
  // Its controlling terminal as TerminalNumber gives it; 0 for none.
  uint32_t terminal;
  // The signals 1 to 31 it ignores and those it catches, signal N at bit
  // N - 1 (SignalBit); the same sets /proc/<pid>/status shows.
  uint32_t ignored;
  uint32_t caught;
};

// Reads /proc/<pid>/stat through `proc_fd`, a descriptor of /proc. False
// when the process is gone or the text is not what the kernel writes.
bool ReadProcessStat(int proc_fd, pid_t pid, ProcessStat* stat);

// A terminal's device number (a st_rdev) as /proc/<pid>/stat gives a
// controlling terminal.
uint32_t TerminalNumber(dev_t device);

// The bit of `signal_number`, 1 to 31, in ProcessStat's sets.
constexpr uint32_t SignalBit(int signal_number) {
  return 1u << (signal_number - 1);
}

// When `name` is `prefix` followed by a pid that is not the caller's and
// that no process has, the rest of the name after the pid; else null. A
// supervisor names what it leaves in a shared place (its cgroup, the
// hand-over's directory) so, and one that ended by _exit or a fatal signal
// could not remove it: whoever finds such a leftover sweeps it.
const char* LeftoverOfGoneOwner(const char* name, const char* prefix);

// ---- pidfds -----------------------------------------------------------------

// pidfd_open(2) (Linux 5.3), close-on-exec as every pidfd is. Returns the
// descriptor, or -1 with errno: ENOSYS on an older kernel, ESRCH when the
// process is gone (a zombie still has a pidfd).
int PidfdOpen(pid_t pid);

// pidfd_send_signal(2) to the pidfd's process. Returns 0 or -1 with errno.
int PidfdSendSignal(int pidfd, int signal_number);

// The same signal to the process group of the pidfd's process
// (PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9). Returns 0 or -1 with errno. An
// older kernel answers EINVAL; from then on this answers EINVAL at once,
// without asking the kernel again.
int PidfdSignalGroup(int pidfd, int signal_number);

// ---- Process references ---------------------------------------------------

// A process named so that a signal reaches it and no other: its pid, a
// pidfd of it, and its start time, which with the pid names it as /proc
// tells. The pidfd names its process whatever becomes of the pid. On a
// kernel without pidfds (before Linux 5.3) there is none, and a signal
// goes by pid, which is as safe only while the pid cannot have passed on:
// the process was just seen running, or is the caller's unreaped child.
struct ProcessRef {
  pid_t pid = 0;
  int pidfd = -1;
  uint64_t start = 0;  // as /proc/<pid>/stat gives it
};

// Opens a reference to `pid`: the pidfd first, then /proc/<pid>/stat read
// through `proc_fd` into *stat, so that what /proc says is of the pidfd's
// process, unless that has ended meanwhile (a later look at the pidfd
// tells). False with errno when no pidfd can be had (ESRCH: the process is
// gone; EMFILE: no descriptor), or with ESRCH when /proc has no such
// process; on a kernel without pidfds the reference holds none. The caller
// closes it (CloseProcess).
bool OpenProcess(int proc_fd, pid_t pid, ProcessRef* process,
                 ProcessStat* stat);

// Sends `signal_number` through the pidfd, or by pid where there is none.
// Returns 0 or -1 with errno.
int SignalProcess(const ProcessRef& process, int signal_number);

// False once the pidfd tells that the process has ended; true while it
// runs, and true where there is no pidfd to tell. Never waits.
bool StillRuns(const ProcessRef& process);

// Closes the reference's pidfd, if it has one.
void CloseProcess(ProcessRef* process);

}  // namespace sys

#endif  // KELDRUNE_PLATFORM_SYS_SYS_H_
