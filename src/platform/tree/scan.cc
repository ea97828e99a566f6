// The whole-/proc scan, for kernels that keep no lists of children: every
// process of the system is listed with its parent, the tree is resolved
// from the supervisor down, and its members are stopped, rescanned until no
// new one appears, then killed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/tree/internal.h"

namespace process_tree {
namespace {

enum Mark : uint8_t { kUnknown, kVisiting, kMember, kOutsider };

struct Process {
  pid_t pid;
  pid_t ppid;
  uint64_t start;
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

// The parent, start and state of a process, for the whole-/proc scan. A
// zombie leader whose other threads still run counts as running.
bool ReadStat(int proc_fd, pid_t pid, pid_t* ppid, uint64_t* start,
              char* state) {
  sys::ProcessStat stat;
  if (!sys::ReadProcessStat(proc_fd, pid, &stat)) return false;
  *ppid = stat.ppid;
  *start = stat.start;
  *state = stat.state == 'Z' && !HasEnded(stat) ? 'R' : stat.state;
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
      if (p.ppid == self && IsStranger(p.pid, p.start)) break;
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

// Opens a member and, only if its parent is still in the tree, has `send`
// signal it (send(process, stat), returning 0 or -1 with errno): a pid that
// ended and was reused by an outsider is never hit, since the pidfd names
// the process that was checked. kRefused: a member we may not signal (one
// that changed its user).
template <typename Send>
Sent SignalMember(int proc_fd, pid_t pid, pid_t self, Send send) {
  sys::ProcessRef process;
  sys::ProcessStat stat;
  if (!sys::OpenProcess(proc_fd, pid, &process, &stat)) return Sent::kNo;
  sys::ScopeExit closed([&] { sys::CloseProcess(&process); });
  if (!ParentInTree(stat.ppid, self) ||
      (stat.ppid == self && IsStranger(pid, stat.start)))
    return Sent::kNo;
  // Before Linux 5.3 there are no pidfds, and the window between the check
  // and the signal stays open.
  if (send(process, stat) == 0) return Sent::kYes;
  return errno == EPERM ? Sent::kRefused : Sent::kNo;
}

// What SignalMember sends for a plain signal.
auto Signal(int signal_number) {
  return
      [signal_number](const sys::ProcessRef& process, const sys::ProcessStat&) {
        return sys::SignalProcess(process, signal_number);
      };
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
    uint64_t start;
    char state;
    if (!ReadStat(proc_fd, pid, &ppid, &start, &state)) return;  // gone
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
    g_processes[g_process_count++] = {pid, ppid, start, state, kUnknown};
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
    Sent sent = SignalMember(proc_fd, p.pid, self, Signal(signal_number));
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
  const int64_t deadline = sys::NowMs() + 1000;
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
    if (sys::NowMs() >= deadline) break;
    if (!settled && fresh == 0) sys::SleepMs(1);
  }

  for (int i = 0; i < g_signalled_count; ++i)
    SignalMember(proc_fd, g_signalled[i], self, Signal(SIGKILL));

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

}  // namespace

void ScanKill(int proc_fd, pid_t self) {
  for (int round = 0; round < 4; ++round) {
    if (ScanKillRound(proc_fd, self)) break;
  }
}

void ScanAsk(int proc_fd, pid_t self, pid_t last, int64_t deadline_ms) {
  g_signalled_count = 0;
  g_signalled_sorted = 0;
  Scan(proc_fd, self);
  for (int i = 0; i < g_process_count && sys::NowMs() < deadline_ms; ++i) {
    const Process& p = g_processes[i];
    if (p.mark != kMember || p.state == 'Z' || p.state == 'X' || p.pid == last)
      continue;
    SignalMember(proc_fd, p.pid, self, AskProcess);
  }
}

}  // namespace process_tree
