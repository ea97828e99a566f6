// The child's process tree on Linux: a cgroup v2 group of its own where the
// hierarchy lets us make one, otherwise every descendant of the supervisor,
// which is a child subreaper so that no orphan of the tree escapes it.
//
// TreeKill and TreeReap run in signal handlers, and so does everything they
// call: no allocation, no stdio, no directory streams; fixed static tables,
// raw system calls and hand-made number parsing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cgroup_paths.h"
#include "platform/process_tree.h"
#include "platform/window.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

// ---- System call helpers ---------------------------------------------------

class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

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

// ---- State -----------------------------------------------------------------

// The tree's cgroup, while it exists.
struct Cgroup {
  char path[PATH_MAX];    // empty when there is none
  int kill_fd = -1;       // cgroup.kill; missing before Linux 5.14
  int events_fd = -1;     // cgroup.events, for "populated 0"
  int directory_fd = -1;  // the group itself, to start or join a child in
};

Cgroup g_cgroup;
bool g_force_fallback = false;
bool g_force_proc_scan = false;
// TreePrepare ran and the child may exist, though TreeStarted has not
// named it yet.
volatile sig_atomic_t g_prepared = 0;
volatile sig_atomic_t g_tree_in_cgroup = 0;
volatile pid_t g_child = 0;
int g_child_pidfd = -1;
// Only used without pidfds (before Linux 5.3): the child's pid is then
// signalled by number, which is safe only until it has been reaped.
volatile sig_atomic_t g_child_reaped = 0;
volatile sig_atomic_t g_killing = 0;
// The child led a session of its own when it was recorded. A session leader
// stays one, so its process group stays in its session.
volatile sig_atomic_t g_child_leads_session = 0;
// A kill found the whole tree ended: nothing is left that could start a
// process, so a later kill (at exit, say) has nothing to do.
volatile sig_atomic_t g_tree_over = 0;

void ReapAll() {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == g_child) g_child_reaped = 1;
      if (pid == g_child) WindowRelease();  // ended by itself: window goes
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return;
  }
}

// ---- The cgroup ------------------------------------------------------------

bool ReadWholeFile(const char* path, std::string* text) {
  int fd = OpenAt(AT_FDCWD, path, O_RDONLY);
  if (fd < 0) return false;
  char buffer[4096];
  text->clear();
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

void CgroupCloseFiles() {
  CloseFd(&g_cgroup.kill_fd);
  CloseFd(&g_cgroup.events_fd);
  CloseFd(&g_cgroup.directory_fd);
}

// Removes the cgroup's directory, which the kernel allows once no live
// process is in it. Returns true when it is gone.
bool CgroupRemove() {
  if (g_cgroup.path[0] == '\0') return true;
  if (rmdir(g_cgroup.path) != 0 && errno != ENOENT) return false;
  g_cgroup.path[0] = '\0';
  CgroupCloseFiles();
  return true;
}

// Removes the empty groups left in `directory` by supervisors that are
// gone: one that ends by _exit or a fatal signal cannot remove its own.
// A group in use is never empty, and rmdir refuses it.
void SweepStaleGroups(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const struct dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "keldrune.", 9) != 0) continue;
    std::size_t digits = std::strspn(name + 9, "0123456789");
    pid_t owner;
    if (!ParsePid(name + 9, digits, &owner) || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    rmdir((directory + name).c_str());
  }
  closedir(listing);
}

// Makes <our cgroup>/keldrune.<pid>. Any failure leaves no cgroup and the
// tree falls back to the /proc scan.
void CgroupCreate() {
  std::string self, mountinfo, own, directory;
  if (!ReadWholeFile("/proc/self/cgroup", &self) ||
      !ReadWholeFile("/proc/self/mountinfo", &mountinfo) ||
      !cgroup_paths::OwnPath(self, &own) ||
      !cgroup_paths::Directory(mountinfo, own, &directory))
    return;
  if (directory.back() != '/') directory += '/';
  // Moving the child needs write access to the cgroup.procs of the cgroup
  // that holds both the old and the new group: ours.
  if (faccessat(AT_FDCWD, (directory + "cgroup.procs").c_str(), W_OK,
                AT_EACCESS) != 0)
    return;
  SweepStaleGroups(directory);
  // keldrune.<pid>, unless an earlier tree of ours, or of a supervisor
  // that had our pid and died, still holds that name.
  std::string base = directory + "keldrune." + std::to_string(getpid());
  std::string path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 8) return;
    path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (path.size() >= sizeof g_cgroup.path) return;
    if (mkdir(path.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return;
    if (rmdir(path.c_str()) == 0 && mkdir(path.c_str(), 0755) == 0) break;
  }
  std::memcpy(g_cgroup.path, path.c_str(), path.size() + 1);
  int directory_fd = OpenAt(AT_FDCWD, g_cgroup.path, O_RDONLY | O_DIRECTORY);
  if (directory_fd >= 0) {
    g_cgroup.kill_fd = OpenAt(directory_fd, "cgroup.kill", O_WRONLY);
    g_cgroup.events_fd = OpenAt(directory_fd, "cgroup.events", O_RDONLY);
    g_cgroup.directory_fd = directory_fd;
  }
  if (g_cgroup.directory_fd < 0) {
    CgroupRemove();
    CgroupCloseFiles();
    g_cgroup.path[0] = '\0';
  }
}

// True when cgroup.events says no live process is left. Without the file,
// a successful rmdir is the answer.
bool CgroupEmpty() {
  if (g_cgroup.events_fd < 0) return CgroupRemove();
  char text[256];
  ssize_t n = ReadAt(g_cgroup.events_fd, text, sizeof text - 1, 0);
  if (n < 0) return CgroupRemove();
  text[n] = '\0';
  const char* populated = std::strstr(text, "populated ");
  return populated != nullptr && populated[10] == '0';
}

// ---- The /proc scan --------------------------------------------------------

// Enough for the processes of most systems in one pass; more are handled by
// keeping only the tree's part (see Scan).
constexpr int kCapacity = 32768;

enum Mark : uint8_t { kUnknown, kVisiting, kMember, kOutsider };

struct Process {
  pid_t pid;
  pid_t ppid;
  char state;
  Mark mark;
};

Process g_processes[kCapacity];
int g_process_count = 0;
// Members already signalled in this kill, sorted up to g_signalled_sorted.
pid_t g_signalled[kCapacity];
int g_signalled_count = 0;
int g_signalled_sorted = 0;
int g_chain[kCapacity];
alignas(8) char g_directory_buffer[32768];

bool Signalled(pid_t pid) {
  return std::binary_search(g_signalled, g_signalled + g_signalled_sorted, pid);
}

void SortSignalled() {
  std::sort(g_signalled, g_signalled + g_signalled_count);
  g_signalled_sorted = g_signalled_count;
}

int FindProcess(pid_t pid) {
  const Process* begin = g_processes;
  const Process* end = begin + g_process_count;
  const Process* found = std::lower_bound(
      begin, end, pid,
      [](const Process& p, pid_t value) { return p.pid < value; });
  return found != end && found->pid == pid ? static_cast<int>(found - begin)
                                           : -1;
}

// /proc lists processes by pid already; this is for the odd case.
void SortProcesses() {
  auto by_pid = [](const Process& a, const Process& b) {
    return a.pid < b.pid;
  };
  if (!std::is_sorted(g_processes, g_processes + g_process_count, by_pid))
    std::sort(g_processes, g_processes + g_process_count, by_pid);
}

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  pid_t ppid;
  pid_t group;
  pid_t session;
  char state;
  int threads;
  // With the pid, it names the process: a pid comes round again only after
  // every other pid has been handed out, which takes more than a tick.
  uint64_t start;
};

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

// The parent and state of a process, for the whole-/proc scan. A zombie
// leader whose other threads still run counts as running.
bool ReadStat(int proc_fd, pid_t pid, pid_t* ppid, char* state) {
  ProcessStat stat;
  if (!ReadProcessStat(proc_fd, pid, &stat)) return false;
  *ppid = stat.ppid;
  *state = stat.state == 'Z' && !Ended(stat) ? 'R' : stat.state;
  return true;
}

// Marks every listed process as a member of the tree (a descendant of the
// supervisor `self`, or of a member already signalled) or an outsider, each
// parent chain walked once.
void Resolve(pid_t self) {
  for (int i = 0; i < g_process_count; ++i) {
    if (g_processes[i].mark != kUnknown) continue;
    int depth = 0;
    int at = i;
    Mark result = kOutsider;
    for (;;) {
      Process& p = g_processes[at];
      if (p.mark == kMember || p.mark == kOutsider) {
        result = p.mark;
        break;
      }
      if (p.mark == kVisiting || p.pid == self) break;  // a cycle, or us
      p.mark = kVisiting;
      g_chain[depth++] = at;
      if (p.ppid == self || Signalled(p.ppid)) {
        result = kMember;
        break;
      }
      int parent = p.ppid > 0 ? FindProcess(p.ppid) : -1;
      if (parent < 0) break;
      at = parent;
    }
    if (g_processes[i].pid == self) g_processes[i].mark = kOutsider;
    while (depth > 0) g_processes[g_chain[--depth]].mark = result;
  }
}

// True when `ppid` belongs to the tree or is the supervisor.
bool ParentInTree(pid_t ppid, pid_t self) {
  if (ppid == self || Signalled(ppid)) return true;
  int parent = FindProcess(ppid);
  return parent >= 0 && g_processes[parent].mark == kMember;
}

enum class Sent { kYes, kNo, kRefused };

// Signals a member through a pidfd, and only if its parent is still in the
// tree: a pid that ended and was reused by an outsider is never hit, since
// the pidfd names the process that was checked. kRefused: a member we may
// not signal (one that changed its user).
Sent SignalMember(int proc_fd, pid_t pid, pid_t self, int signal_number) {
  pid_t ppid;
  char state;
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno != ENOSYS) return Sent::kNo;
  int result = -1;
  if (ReadStat(proc_fd, pid, &ppid, &state) && ParentInTree(ppid, self)) {
    // Before Linux 5.3 there are no pidfds, and the window between the
    // check and the kill stays open.
    result = pidfd >= 0 ? PidfdSendSignal(pidfd, signal_number)
                        : kill(pid, signal_number);
  }
  int error = errno;
  if (pidfd >= 0) close(pidfd);
  if (result == 0) return Sent::kYes;
  return result < 0 && error == EPERM ? Sent::kRefused : Sent::kNo;
}

// Calls visit(id) for each entry of the directory open at `fd` whose name
// is a process or thread id (in /proc, or a process's task/), reading with
// the raw getdents64 into the static buffer. Returns 0, or the errno of a
// failed read.
template <typename Visit>
int ForEachIdEntry(int fd, Visit visit) {
  for (;;) {
    long n = syscall(SYS_getdents64, fd, g_directory_buffer,
                     sizeof g_directory_buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), name.
    for (long offset = 0; offset + 19 < n;) {
      const char* entry = g_directory_buffer + offset;
      unsigned short length;
      std::memcpy(&length, entry + 16, sizeof length);
      if (length == 0) break;
      offset += length;
      const char* name = entry + 19;
      pid_t id;
      if (ParsePid(name, std::strlen(name), &id)) visit(id);
    }
  }
}

// Lists every process with its parent, sorted by pid, and resolves the
// tree. When the system has more than kCapacity processes, the list keeps
// only members found so far; members whose ancestors were dropped are
// found in later passes, after their ancestors have been signalled.
// Returns false when that happened, so the pass may be incomplete.
bool Scan(int proc_fd, pid_t self) {
  bool complete = true;
  g_process_count = 0;
  if (lseek(proc_fd, 0, SEEK_SET) < 0) return false;
  ForEachIdEntry(proc_fd, [&](pid_t pid) {
    pid_t ppid;
    char state;
    if (!ReadStat(proc_fd, pid, &ppid, &state)) return;  // gone
    if (g_process_count == kCapacity) {
      complete = false;
      SortProcesses();
      Resolve(self);
      int kept = 0;
      for (int i = 0; i < g_process_count; ++i) {
        if (g_processes[i].mark != kMember) continue;
        g_processes[kept] = g_processes[i];
        g_processes[kept++].mark = kUnknown;
      }
      g_process_count = kept;
      if (kept == kCapacity) return;  // the tree alone is too big
    }
    g_processes[g_process_count++] = {pid, ppid, state, kUnknown};
  });
  SortProcesses();
  Resolve(self);
  return complete;
}

// Members that may not be signalled: rare, so a short list will do.
constexpr int kRefusedCapacity = 256;
pid_t g_refused[kRefusedCapacity];
int g_refused_count = 0;

bool Refused(pid_t pid) {
  return std::find(g_refused, g_refused + g_refused_count, pid) !=
         g_refused + g_refused_count;
}

bool Stopped(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// Signals each member found by the last scan that was not signalled yet,
// and adds it to the signalled set. Returns how many were new; *settled is
// cleared when a member is still running.
int SignalNewMembers(int proc_fd, pid_t self, int signal_number,
                     bool* settled) {
  int fresh = 0;
  for (int i = 0; i < g_process_count; ++i) {
    const Process& p = g_processes[i];
    if (p.mark != kMember || p.state == 'Z' || p.state == 'X') continue;
    if (Signalled(p.pid)) {
      if (!Stopped(p.state) && !Refused(p.pid)) *settled = false;
      continue;
    }
    ++fresh;
    *settled = false;
    if (g_signalled_count == kCapacity) continue;
    Sent sent = SignalMember(proc_fd, p.pid, self, signal_number);
    // A refused member is not asked again, and not waited for.
    if (sent == Sent::kRefused && g_refused_count < kRefusedCapacity)
      g_refused[g_refused_count++] = p.pid;
    if (sent != Sent::kNo) g_signalled[g_signalled_count++] = p.pid;
  }
  SortSignalled();
  return fresh;
}

// One round of the fallback: stop every member, rescanning until no new one
// appears, then kill them all. Returns false when the round may have missed
// members (more processes than the tables hold).
bool ScanKillRound(int proc_fd, pid_t self) {
  g_signalled_count = 0;
  g_signalled_sorted = 0;
  g_refused_count = 0;
  bool complete = true;

  // A member seen stopped in one pass has no child that the next pass can
  // miss: so the tree is whole after a pass with no new member that follows
  // a pass in which every member was already stopped.
  const int64_t deadline = NowMs() + 1000;
  bool was_settled = false;
  bool whole = false;
  for (;;) {
    complete = Scan(proc_fd, self) && complete;
    bool settled = true;
    int fresh = SignalNewMembers(proc_fd, self, SIGSTOP, &settled);
    if (fresh == 0 && was_settled) {
      whole = complete;
      break;
    }
    was_settled = settled;
    if (NowMs() >= deadline) break;
    if (!settled && fresh == 0) SleepMs(1);
  }

  for (int i = 0; i < g_signalled_count; ++i)
    SignalMember(proc_fd, g_signalled[i], self, SIGKILL);

  // A member that never stopped (one stuck in the kernel, or one that
  // someone else continued) may have started children meanwhile. A killed
  // process starts none, so killing until a pass finds no new member ends
  // them all.
  if (!whole) {
    for (int pass = 0; pass < 64; ++pass) {
      complete = Scan(proc_fd, self) && complete;
      bool unused = true;
      if (SignalNewMembers(proc_fd, self, SIGKILL, &unused) == 0) break;
    }
  }
  return complete;
}

// The whole-/proc way, for kernels without the children files.
void ProcScanKill(int proc_fd, pid_t self) {
  for (int round = 0; round < 4; ++round) {
    if (ScanKillRound(proc_fd, self)) break;
  }
}

// ---- The walk down the tree ------------------------------------------------
//
// Where the kernel lists each thread's children (/proc/<pid>/task/<tid>/
// children), the tree is found by walking down from the supervisor, at a
// cost that grows with the tree, not with the system. Each member is killed
// as soon as it is found, before its children are read: a process with
// SIGKILL pending starts no child and no thread, and when it ends its
// children go to the supervisor, or to a subreaper inside the tree.
//
// A children file read while entries leave its list may skip some, so no
// single read is trusted. A pass that begins when every member signalled so
// far has ended and finds no process it did not know has found them all: a
// live process never signalled would have only unsignalled live ancestors
// up to a child of the supervisor, and that child, new to the pass, stays
// on the supervisor's list until the supervisor reaps it, which it does
// only between passes.

// Processes named by children files and not settled yet, each with the
// slot of the member whose file named it (-1: the supervisor's).
struct Found {
  pid_t pid;
  int parent;
};

Found g_found[kCapacity];
int g_found_count = 0;
char g_children_text[4096];

// Writes "<pid>/task/<tid>/children" into `out`, which holds 64.
void ChildrenPath(pid_t pid, pid_t tid, char* out) {
  char tail[32];
  PidPath(pid, "/task/", out);
  PidPath(tid, "/children", tail);
  std::size_t length = std::strlen(out);
  std::memcpy(out + length, tail, std::strlen(tail) + 1);
}

// Stacks the pids in /proc/<pid>/task/<tid>/children. Returns false when
// some may be left out: a failed read, or the stack full. A thread that has
// ended has no file, and its children have gone elsewhere.
bool ReadChildren(int proc_fd, pid_t pid, pid_t tid, int parent) {
  char path[64];
  ChildrenPath(pid, tid, path);
  int fd = OpenAt(proc_fd, path, O_RDONLY);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  bool whole = true;
  pid_t value = 0;
  int digits = 0;
  for (;;) {
    ssize_t n = read(fd, g_children_text, sizeof g_children_text);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) whole = errno == ESRCH;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = g_children_text[i];
      if (c >= '0' && c <= '9') {
        // No pid has nine digits; a longer number is no pid.
        if (digits < 9) {
          value = value * 10 + (c - '0');
          ++digits;
        } else {
          whole = false;
        }
        continue;
      }
      if (digits > 0) {
        if (value > 0 && g_found_count < kCapacity) {
          g_found[g_found_count++] = {value, parent};
        } else {
          whole = false;
        }
      }
      value = 0;
      digits = 0;
    }
  }
  // The kernel ends every pid with a space; a number left over is cut off.
  if (digits > 0) whole = false;
  close(fd);
  return whole;
}

// Stacks the children of every thread of `pid`. `threads` is its thread
// count, or 0 when unknown.
bool StackChildren(int proc_fd, pid_t pid, int threads, int parent) {
  if (threads == 1) return ReadChildren(proc_fd, pid, pid, parent);
  char path[32];
  PidPath(pid, "/task", path);
  int fd = OpenAt(proc_fd, path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  bool whole = true;
  int error = ForEachIdEntry(fd, [&](pid_t tid) {
    if (!ReadChildren(proc_fd, pid, tid, parent)) whole = false;
  });
  close(fd);
  // A process that ended meanwhile has no threads left to list.
  return whole && (error == 0 || error == ENOENT || error == ESRCH);
}

// Every process found in this kill, by pid: an open-addressing table at
// most half full, with the slots in use listed for the sweep and clearing.
// A slot always names a process found in the tree.
struct Member {
  pid_t pid;      // 0 in a free slot
  uint32_t pass;  // the last pass that read its children
  uint64_t start;
  bool ended;    // a zombie or gone: it has no children and will have none
  bool refused;  // may not be signalled (it changed its user)
};

constexpr int kSlots = 2 * kCapacity;
Member g_members[kSlots];
int g_member_slots[kCapacity];
int g_member_count = 0;
// Members before this index in g_member_slots have ended or were refused.
int g_first_running = 0;

int FirstSlot(pid_t pid) {
  return static_cast<int>((static_cast<uint32_t>(pid) * 2654435761u) &
                          (kSlots - 1));
}

int FindMember(pid_t pid) {
  for (int slot = FirstSlot(pid);; slot = (slot + 1) & (kSlots - 1)) {
    if (g_members[slot].pid == pid) return slot;
    if (g_members[slot].pid == 0) return -1;
  }
}

// Records a process new to this kill, replacing an ended one that had its
// pid. Returns its slot, or -1 when the table is full.
int AddMember(pid_t pid, uint64_t start) {
  int slot = FirstSlot(pid);
  while (g_members[slot].pid != 0 && g_members[slot].pid != pid)
    slot = (slot + 1) & (kSlots - 1);
  if (g_members[slot].pid == 0) {
    if (g_member_count == kCapacity) return -1;
    g_member_slots[g_member_count++] = slot;
  }
  g_members[slot] = {pid, 0, start, false, false};
  return slot;
}

void ClearMembers() {
  for (int i = 0; i < g_member_count; ++i)
    g_members[g_member_slots[i]] = Member{};
  g_member_count = 0;
  g_first_running = 0;
}

struct Walk {
  int proc_fd;
  pid_t self;
  uint32_t pass;
  int fresh;   // processes this pass found that no earlier one knew
  bool whole;  // false when a table was full or a read failed
  // The child's process group was killed before the walk began.
  bool group_killed;
};

// Reads the children of a member once a pass.
void ReadMemberChildren(Walk* walk, int slot, int threads) {
  Member& member = g_members[slot];
  if (member.pass == walk->pass) return;
  member.pass = walk->pass;
  if (!StackChildren(walk->proc_fd, member.pid, member.refused ? 0 : threads,
                     slot))
    walk->whole = false;
}

// New children of one parent, held by pidfds until the parent is known to
// have kept its pid past the reading of theirs.
constexpr int kBatch = 64;

struct Candidate {
  pid_t pid;
  int pidfd;
  ProcessStat stat;
};

Candidate g_batch[kBatch];

// Signals again a known member still running on a later pass: one still
// dying, or one that joined the child's group after the group was killed.
// The pidfd is checked to name the member before it is used.
void Resignal(Walk* walk, int slot) {
  const Member& member = g_members[slot];
  int pidfd = PidfdOpen(member.pid);
  if (pidfd < 0) return;  // gone; without pidfds the first signal stands
  ProcessStat stat;
  if (ReadProcessStat(walk->proc_fd, member.pid, &stat) &&
      stat.start == member.start && !Ended(stat))
    PidfdSendSignal(pidfd, SIGKILL);
  CloseFd(&pidfd);
}

// Settles a process found on its parent's list: one already known has its
// children read again while it runs; a new one is checked and goes into
// g_batch.
void Examine(Walk* walk, pid_t pid, pid_t parent, int* count) {
  ProcessStat stat;
  int slot = FindMember(pid);
  if (slot >= 0) {
    if (!ReadProcessStat(walk->proc_fd, pid, &stat)) return;  // reaped
    Member& member = g_members[slot];
    if (stat.start == member.start) {
      if (Ended(stat)) {
        member.ended = true;
      } else {
        ReadMemberChildren(walk, slot, stat.threads);
        if (!member.refused) Resignal(walk, slot);
      }
      return;
    }
    // Its pid has passed to a new process.
  }
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && errno != ENOSYS) {
    if (errno != ESRCH) walk->whole = false;
    return;
  }
  if (!ReadProcessStat(walk->proc_fd, pid, &stat) ||
      (stat.ppid != parent && stat.ppid != walk->self)) {
    CloseFd(&pidfd);  // gone, or moved and to be found under its new parent
    return;
  }
  g_batch[(*count)++] = {pid, pidfd, stat};
}

// Signals the process group of a pidfd's process (Linux 6.9).
const unsigned kPidfdSignalProcessGroup = 1U << 2;
bool g_group_signals = true;  // until the kernel turns them down

// Kills a member. One that leads a session of its own (a process that called
// setsid) is killed with its process group, which lies in that session, whose
// every process descends from it: the rest of its subtree starts dying while
// the walk goes on down to it.
int KillMember(int pidfd, const ProcessStat& stat, pid_t pid) {
  if (g_group_signals && stat.session == pid) {
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr,
                kPidfdSignalProcessGroup) == 0)
      return 0;
    if (errno != EINVAL) return -1;
    g_group_signals = false;
  }
  return PidfdSendSignal(pidfd, SIGKILL);
}

// Kills the new processes in g_batch, each read to be a child of `parent`
// or of the supervisor after its pidfd was opened. When the parent still
// has its pid afterwards, neither pid can have passed to an outsider. Each
// one's children are read before it is killed: once it has ended they are
// the supervisor's, on a list this pass may have read already.
void SettleBatch(Walk* walk, int parent, int count) {
  bool parent_held = parent < 0;
  if (!parent_held) {
    ProcessStat check;
    const Member& member = g_members[parent];
    parent_held = ReadProcessStat(walk->proc_fd, member.pid, &check) &&
                  check.start == member.start;
  }
  for (int i = 0; i < count; ++i) {
    Candidate& kid = g_batch[i];
    if (!parent_held && kid.stat.ppid != walk->self) {
      CloseFd(&kid.pidfd);
      continue;
    }
    ++walk->fresh;
    int slot = AddMember(kid.pid, kid.stat.start);
    if (slot < 0) walk->whole = false;
    if (Ended(kid.stat)) {
      if (slot >= 0) g_members[slot].ended = true;
      CloseFd(&kid.pidfd);
      continue;
    }
    // A member of the child's killed group is dying already, and its
    // children come to the supervisor's list when it has ended, to be found
    // by a later pass: reading every such list would hold the walk back
    // longer than the group takes to die.
    if (walk->group_killed && kid.stat.session == g_child &&
        kid.stat.group == g_child) {
      if (slot >= 0) g_members[slot].pass = walk->pass;
      CloseFd(&kid.pidfd);
      continue;
    }
    if (slot >= 0) ReadMemberChildren(walk, slot, kid.stat.threads);
    // Before Linux 5.3 there are no pidfds, and the window between the
    // check and the kill stays open.
    int result = kid.pidfd >= 0 ? KillMember(kid.pidfd, kid.stat, kid.pid)
                                : kill(kid.pid, SIGKILL);
    if (result != 0 && slot >= 0) {
      bool refused = errno == EPERM;
      g_members[slot].refused = refused;
      g_members[slot].ended = !refused;  // reaped since
    }
    CloseFd(&kid.pidfd);
  }
}

// One pass down from the supervisor. The found stack is taken a parent's
// run of children at a time, so that one check of the parent serves many.
void WalkPass(Walk* walk) {
  ++walk->pass;
  walk->fresh = 0;
  walk->whole = true;
  g_found_count = 0;
  if (!StackChildren(walk->proc_fd, walk->self, 0, -1)) walk->whole = false;
  while (g_found_count > 0) {
    const int parent = g_found[g_found_count - 1].parent;
    const pid_t parent_pid = parent < 0 ? walk->self : g_members[parent].pid;
    pid_t run[kBatch];
    int length = 0;
    while (g_found_count > 0 && length < kBatch &&
           g_found[g_found_count - 1].parent == parent)
      run[length++] = g_found[--g_found_count].pid;
    int count = 0;
    for (int i = 0; i < length; ++i) Examine(walk, run[i], parent_pid, &count);
    if (count > 0) SettleBatch(walk, parent, count);
  }
}

// True when every member signalled so far has ended. Otherwise *running
// gets one that has not.
bool AllEnded(int proc_fd, pid_t* running) {
  for (; g_first_running < g_member_count; ++g_first_running) {
    Member& member = g_members[g_member_slots[g_first_running]];
    if (member.ended || member.refused) continue;
    ProcessStat stat;
    if (ReadProcessStat(proc_fd, member.pid, &stat) &&
        stat.start == member.start && !Ended(stat)) {
      *running = member.pid;
      return false;
    }
    member.ended = true;
  }
  return true;
}

// Waits up to `milliseconds` for `pid` to end: a pidfd becomes readable
// then. Should the pid have passed to another process, this only waits.
void WaitForEnd(pid_t pid, int milliseconds) {
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno == ENOSYS) SleepMs(1);
    return;
  }
  struct pollfd ended = {pidfd, POLLIN, 0};
  poll(&ended, 1, milliseconds);
  close(pidfd);
}

// Returns true when a pass found every member ended and none new.
bool WalkKill(int proc_fd, pid_t self, bool group_killed) {
  ClearMembers();
  Walk walk = {proc_fd, self, 0, 0, true, group_killed};
  const int64_t deadline = NowMs() + 2000;
  bool ended = true;  // nothing signalled yet
  bool over = false;
  for (;;) {
    WalkPass(&walk);
    if (walk.fresh == 0 && ended && walk.whole) {
      over = true;
      break;
    }
    if (NowMs() >= deadline) break;
    // Wait for the members to end, so the next pass is the last unless
    // one was missed; walk again every few milliseconds for those.
    const int64_t walk_again = NowMs() + 10;
    pid_t running = 0;
    for (;;) {
      // Our own children that ended need not be looked at again.
      ReapAll();
      ended = AllEnded(proc_fd, &running);
      if (ended || NowMs() >= std::min(walk_again, deadline)) break;
      WaitForEnd(running, 1);
    }
  }
  // One we may not signal may yet start processes we may.
  for (int i = 0; i < g_member_count && over; ++i)
    over = !g_members[g_member_slots[i]].refused;
  ClearMembers();
  return over;
}

// True when the kernel lists children: the supervisor's own list is there.
bool HasChildrenFiles(int proc_fd, pid_t self) {
  char path[64];
  ChildrenPath(self, self, path);
  return faccessat(proc_fd, path, R_OK, 0) == 0;
}

// One signal for the bulk of the tree: the child's own process group. The
// launch makes the child lead a session of its own, and a session leader's
// group lies in its session, whose every member descends from it. Through
// the child's pidfd the signal reaches that group only while the child
// lives (or waits to be reaped), so never a group that took its number
// later. The walk that follows finds whatever left the group.
bool KillChildGroup() {
  if (g_child_pidfd < 0 || g_child <= 0 || !g_child_leads_session) return false;
  return syscall(SYS_pidfd_send_signal, g_child_pidfd, SIGKILL, nullptr,
                 kPidfdSignalProcessGroup) == 0;
}

int ScanKill() {
  bool group_killed = KillChildGroup();
  int proc_fd = OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
  if (proc_fd < 0) return errno;
  pid_t self = getpid();
  if (!g_force_proc_scan && HasChildrenFiles(proc_fd, self)) {
    if (WalkKill(proc_fd, self, group_killed) && g_child != 0) g_tree_over = 1;
  } else {
    ProcScanKill(proc_fd, self);
  }
  close(proc_fd);
  return 0;
}

// Kills the cgroup's processes, waits up to two seconds for them to end,
// and removes the cgroup.
int CgroupKill() {
  int result = 0;
  if (g_cgroup.kill_fd < 0 || !WriteValue(g_cgroup.kill_fd, "1")) {
    // Before Linux 5.14: every member is also the supervisor's descendant.
    result = ScanKill();
  }
  const int64_t start = NowMs();
  const int64_t deadline = start + 2000;
  bool walked = false;
  for (;;) {
    // Our own exited children are reaped here, since SIGCHLD is blocked.
    ReapAll();
    if (CgroupEmpty()) break;
    // cgroup.kill passes over a process whose leader thread has ended while
    // its other threads run. Every member is also our descendant, so a
    // group still populated after a moment is walked as in the fallback.
    if (!walked && NowMs() - start >= 50) {
      walked = true;
      ScanKill();
      continue;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) return result;
    if (g_cgroup.events_fd >= 0) {
      // The kernel raises POLLPRI when cgroup.events changes; the timeout
      // covers a change between the read and the poll.
      struct pollfd events = {g_cgroup.events_fd, POLLPRI, 0};
      poll(&events, 1, static_cast<int>(std::min<int64_t>(left, 20)));
    } else {
      SleepMs(2);
    }
  }
  while (!CgroupRemove() && NowMs() < deadline) SleepMs(2);
  return result;
}

// A supervisor that exits leaves no part of the tree behind, whichever
// way out it takes short of _exit or a fatal signal.
void KillAtExit() { TreeKill(); }

}  // namespace

int TreePrepare() {
  static bool exit_hook = false;
  if (!exit_hook && atexit(KillAtExit) == 0) exit_hook = true;
  TreeAbandon();
  // On both mechanisms: orphans of the tree come to us, so we can reap
  // them and the scan can find them.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  if (!g_force_fallback) CgroupCreate();
  g_prepared = 1;
  return 0;
}

int TreeCgroupFd() { return g_cgroup.directory_fd; }

int TreeJoin() {
  if (g_cgroup.directory_fd < 0) return 0;
  ErrnoKeeper keep;
  // Opened here, as only a child that could not be born in the group needs
  // it. "0" names the writing process.
  int procs_fd = OpenAt(g_cgroup.directory_fd, "cgroup.procs", O_WRONLY);
  if (procs_fd < 0) return errno;
  int error = WriteValue(procs_fd, "0") ? 0 : errno;
  close(procs_fd);
  return error;
}

void TreeStarted(pid_t child, bool joined, bool leads_session) {
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  // A SIGCHLD handler may have reaped a child that ended at once; its pid
  // may then belong to someone else, so it gets no pidfd. With signals
  // blocked, a child still waitable stays ours until the pidfd is open.
  CloseFd(&g_child_pidfd);
  siginfo_t info = {};
  g_child_leads_session = 0;
  g_tree_over = 0;
  if (waitid(P_PID, static_cast<id_t>(child), &info,
             WEXITED | WNOHANG | WNOWAIT) == 0) {
    g_child_pidfd = PidfdOpen(child);
    g_child_reaped = 0;
    // A session leader cannot leave its session or its group.
    g_child_leads_session = leads_session;
  } else {
    g_child_reaped = 1;
  }
  if (!joined) CgroupRemove();
  g_tree_in_cgroup = g_cgroup.path[0] != '\0';
  g_child = child;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void TreeAbandon() {
  CgroupRemove();
  CgroupCloseFiles();
  g_cgroup.path[0] = '\0';
  CloseFd(&g_child_pidfd);
  g_child = 0;
  g_child_leads_session = 0;
  g_tree_over = 0;
  g_tree_in_cgroup = 0;
  g_prepared = 0;
}

bool TreeIsChild(pid_t pid) { return pid > 0 && g_child == pid; }

int TreeKill() {
  ErrnoKeeper keep;
  if (g_child == 0 && !g_prepared) return ESRCH;
  if (g_tree_over) return 0;
  // Nothing else runs meanwhile: not TreeReap, and not a fatal handler's
  // TreeKill, which runs afterwards and finds the work done.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  int result = 0;
  if (!g_killing && !g_tree_over) {
    g_killing = 1;
    if (g_child == 0) {
      // Between fork and TreeStarted the child may not have joined yet.
      result = ScanKill();
      if (g_cgroup.path[0] != '\0') CgroupKill();
    } else if (g_tree_in_cgroup) {
      // Once the cgroup is gone the tree has ended.
      if (g_cgroup.path[0] != '\0') result = CgroupKill();
      if (g_cgroup.path[0] == '\0') g_tree_over = 1;
    } else {
      result = ScanKill();
    }
    ReapAll();
    g_killing = 0;
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

int TreeKillChild() {
  if (g_child == 0) return ESRCH;
  if (g_child_pidfd >= 0) {
    ErrnoKeeper keep;
    return PidfdSendSignal(g_child_pidfd, SIGKILL) == 0 ? 0 : errno;
  }
  ErrnoKeeper keep;
  sigset_t child_signal, saved;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_signal, &saved);
  int result = ESRCH;
  if (!g_child_reaped) result = kill(g_child, SIGKILL) == 0 ? 0 : errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

void TreeReap() {
  ErrnoKeeper keep;
  ReapAll();
}

void TreeForceFallback(bool force) { g_force_fallback = force; }

void TreeForceProcScan(bool force) { g_force_proc_scan = force; }

bool TreeUsesCgroup() { return g_tree_in_cgroup != 0; }
