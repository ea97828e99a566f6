// The child's process tree on Linux: a cgroup v2 group of its own where the
// hierarchy lets us make one, otherwise every descendant of the supervisor,
// which is a child subreaper so that no orphan of the tree escapes it.
//
// This file holds the entry points of tree.h, the tree's state and its
// lifecycle, and the fallback kill; each way of ending the tree has a file
// of its own (see internal.h).
#include "platform/tree/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/tree/internal.h"
#include "platform/tree/testing.h"

namespace process_tree {

alignas(8) char g_directory_buffer[32768];

namespace {

// The tree's life, one named state at a time. It is one sig_atomic_t, so a
// handler's kill sees it whole; TreeStarted and the kill change it with
// every signal held.
//
//   kIdle       nothing prepared: before TreePrepare, after TreeAbandon.
//   kPrepared   TreePrepare ran: the child may exist and may be in the
//               cgroup, but TreeStarted has not named it yet.
//   kStarted    TreeStarted named the child.
//   kAsked      TreeAskToEnd asked (or is asking) the tree to end, and the
//               grace runs.
//   kOver       a kill found the whole tree ended: nothing is left that
//               could start a process.
//   kLeftAlive  a kill left a process of the tree alive and said so.
//
// What each call does in each state (TreePrepare and TreeAbandon do the
// same in every state, so they have no column):
//
//               TreeStarted  TreeAskToEnd    TreeKill
//   kIdle       -            nothing         ESRCH
//   kPrepared   kStarted     nothing         ends what it finds: kPrepared,
//                                            or kLeftAlive
//   kStarted    -            asks: kAsked    ends the tree: kOver, or
//                                            kLeftAlive
//   kAsked      -            nothing: asked  as in kStarted
//                            once
//   kOver       -            nothing         nothing: no process is left
//                                            that could start another
//   kLeftAlive  -            nothing         nothing: it would only wait
//                                            as long again
//
// TreePrepare: TreeAbandon, then kPrepared. TreeAbandon: kIdle.
// TreeStarted is called once, after TreePrepare ('-': not called so).
enum TreeState { kIdle, kPrepared, kStarted, kAsked, kOver, kLeftAlive };
volatile sig_atomic_t g_state = kIdle;

// What holds the started tree: its cgroup, or the supervisor, a child
// subreaper, whose every descendant is then the tree's (found by the walk,
// or by the scan where the kernel lists no children).
enum Holder { kCgroup, kDescendants };

// The facts about the child, named by TreeStarted. Written with every
// signal held, but for what the reaping writes (`reaped`, `end`); read by
// the kill, which a handler may run.
struct Child {
  // 0 until it is named: a pid is never signalled before.
  volatile pid_t pid;
  int pidfd;  // -1 when none could be opened (before Linux 5.3)
  // It has been reaped: its pid, and so its group's number, may have
  // passed to another process, so from then on neither is signalled by
  // number, as they are where there is no pidfd for it, and for its group
  // on a kernel without pidfd group signals (before Linux 6.9).
  volatile sig_atomic_t reaped;
  // How it ended, once this module has reaped it, until TreeTakeChildEnd
  // takes it; -1 for nothing to tell. A wait status is never negative.
  volatile sig_atomic_t end;
  // It led a session of its own when it was named. A session leader stays
  // one, so its process group stays in its session.
  volatile sig_atomic_t leads_session;
  volatile sig_atomic_t holder;
};
Child g_child = {0, -1, 0, -1, 0, kDescendants};

// What the kill needs, taken while it can be had: /proc, opened once the
// child has started (the launch needs its own descriptors first), and a few
// spare descriptors, given up at the kill, so that a
// supervisor short of descriptors (a low RLIMIT_NOFILE) can still walk.
int g_proc_fd = -1;
constexpr int kSpares = 4;
int g_spares[kSpares] = {-1, -1, -1, -1};

// The supervisor's children from before the tree, by pid and start (see
// IsStranger). With more than this many, none can be told from the tree's,
// and all are taken for the tree's.
struct Stranger {
  pid_t pid;
  uint64_t start;
};
constexpr int kMaxStrangers = 64;
Stranger g_strangers[kMaxStrangers];
int g_stranger_count = 0;

// The program's terminal of its own (sys::TerminalNumber), 0 for none.
uint32_t g_terminal = 0;

// Set by a fallback kill that found every process of the tree ended but
// those it may not signal: a limit of the kernel's, which no retry lifts.
volatile sig_atomic_t g_only_refused_left = 0;

// The tests' hooks (testing.h).
bool g_force_fallback = false;
bool g_force_proc_scan = false;
bool g_force_no_group_signals = false;

// At most this many reaped a call (see ReapExited).
constexpr int kReapBatch = 32;

void ReserveDescriptors() {
  if (g_proc_fd < 0)
    g_proc_fd = sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
  for (int& spare : g_spares) {
    if (spare < 0) spare = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  }
}

void ReleaseSpares() {
  for (int& spare : g_spares) sys::CloseFd(&spare);
}

// True where the tree's descendants are found by the whole-/proc scan:
// the kernel keeps no lists of children, or the tests force the scan.
// Without /proc there is neither, and the walk is taken for the way.
bool ScanFindsTheTree() {
  return g_force_proc_scan ||
         (g_proc_fd >= 0 && !HasChildrenFiles(g_proc_fd, getpid()));
}

// One signal for the bulk of the tree: the child's own process group. The
// launch makes the child lead a session of its own, and a session leader's
// group lies in its session, whose every member descends from it. Through
// the child's pidfd the signal reaches that group only while the child
// lives (or waits to be reaped), so never a group that took its number
// later. The walk that follows finds whatever left the group.
// Without a pidfd (none could be opened), or on a kernel without pidfd
// group signals (before Linux 6.9), the group is signalled by number, which
// is as safe while the child has not been reaped: until then its pid, and
// so its group's number, cannot pass to anyone else, and nothing but the
// tree module reaps. True when the group was signalled.
bool SignalChildGroup(int signal_number) {
  if (g_child.pid <= 0 || !g_child.leads_session) return false;
  if (g_child.pidfd >= 0 && SignalGroup(g_child.pidfd, signal_number) == 0)
    return true;
  if (g_child.pidfd >= 0 && errno != EINVAL) return false;
  return !g_child.reaped && kill(-g_child.pid, signal_number) == 0;
}

// Records the supervisor's children that are there before the tree is:
// whatever they do, they are never signalled. Needs /proc; without it none
// can be told from the tree.
void RecordStrangers() {
  g_stranger_count = 0;
  sys::Fd proc(sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  if (!proc.ok()) return;
  pid_t children[kMaxStrangers];
  int count = OwnChildren(proc.get(), getpid(), children, kMaxStrangers);
  for (int i = 0; i < count; ++i) {
    sys::ProcessStat stat;
    if (sys::ReadProcessStat(proc.get(), children[i], &stat) && !HasEnded(stat))
      g_strangers[g_stranger_count++] = {children[i], stat.start};
  }
}

// True when the supervisor's only live children are strangers, as /proc
// shows; false when one may be the tree's, or /proc cannot tell.
bool OnlyStrangersLeft() {
  return g_stranger_count > 0 && g_proc_fd >= 0 &&
         !LiveOwnChild(g_proc_fd, getpid());
}

// True while a process of the tree may live. Every live process of the
// tree has a live parent in the tree, or is the supervisor's child: orphans
// come to the supervisor. So the tree has ended when the supervisor has no
// child left but zombies, which needs no /proc and no descriptor to see,
// and strangers, which /proc tells. Waits up to `milliseconds` for that,
// reaping.
bool TreeAlive(int milliseconds) {
  const int64_t deadline = sys::NowMs() + milliseconds;
  for (;;) {
    bool none_left = ReapExited();
    siginfo_t info = {};
    int result = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (result != 0 && errno == ECHILD) return false;
    if (!none_left || (result == 0 && info.si_pid != 0)) continue;  // zombies
    if (OnlyStrangersLeft()) return false;
    if (sys::NowMs() >= deadline) return true;
    sys::SleepMs(2);
  }
}

// Said on standard error when the kill has left a process of the tree
// alive: the exit status cannot say it, so this line does. Once a tree:
// the state then turns kLeftAlive and no later kill comes here.
void ReportAlive() {
  sys::Say("keldrune: could not end every process of the program's tree\n");
}

// A supervisor that exits leaves no part of the tree behind, whichever
// way out it takes short of _exit or a fatal signal.
void KillAtExit() { TreeKill(); }

}  // namespace

bool ReapExited() {
  for (int reaped = 0; reaped < kReapBatch;) {
    int status;
    pid_t pid = sys::RetryEintr([&] { return waitpid(-1, &status, WNOHANG); });
    if (pid <= 0) return true;
    ++reaped;
    if (pid == g_child.pid) {
      g_child.end = status;
      g_child.reaped = 1;
    }
  }
  return false;
}

bool IsStranger(pid_t pid, uint64_t start) {
  for (int i = 0; i < g_stranger_count; ++i)
    if (g_strangers[i].pid == pid && g_strangers[i].start == start) return true;
  return false;
}

bool IsStrangerPid(int proc_fd, pid_t pid) {
  for (int i = 0; i < g_stranger_count; ++i) {
    if (g_strangers[i].pid != pid) continue;
    sys::ProcessStat stat;
    return sys::ReadProcessStat(proc_fd, pid, &stat) &&
           stat.start == g_strangers[i].start;
  }
  return false;
}

int SignalGroup(int pidfd, int signal_number) {
  if (g_force_no_group_signals) {
    errno = EINVAL;
    return -1;
  }
  return sys::PidfdSignalGroup(pidfd, signal_number);
}

int FallbackKill() {
  g_only_refused_left = 0;
  bool group_killed = SignalChildGroup(SIGKILL);
  ReleaseSpares();
  // Without /proc (not mounted here, say) the child's group is all that
  // can be ended; TreeKill tells whether anything is left.
  if (g_proc_fd < 0)
    g_proc_fd = sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
  if (g_proc_fd < 0) return errno;
  pid_t self = getpid();
  if (!ScanFindsTheTree()) {
    // Short of descriptors for the walk, the peel needs one, which the
    // child's pidfd gives up once its group has been signalled. A member
    // that may not be signalled would only keep the peel trying.
    WalkEnd end = WalkKill(g_proc_fd, self, group_killed ? g_child.pid : 0);
    if (end == WalkEnd::kUnsure) PeelKill(g_proc_fd, self, &g_child.pidfd);
    g_only_refused_left = end == WalkEnd::kRefused;
  } else {
    ScanKill(g_proc_fd, self);
  }
  return 0;
}

uint32_t ProgramTerminal() { return g_terminal; }

void NoteLast(int proc_fd, pid_t last) {
  sys::ProcessStat stat;
  if (last > 0 && sys::ReadProcessStat(proc_fd, last, &stat))
    WalkNoteAsked(last, stat.start);
}

void AskLast(int proc_fd, pid_t last) {
  sys::ProcessRef process;
  sys::ProcessStat stat;
  if (last <= 0 || !sys::OpenProcess(proc_fd, last, &process, &stat)) return;
  if (!HasEnded(stat)) AskProcess(process, stat);
  sys::CloseProcess(&process);
}

}  // namespace process_tree

using namespace process_tree;

int TreePrepare() {
  static bool exit_hook = false;
  if (!exit_hook && atexit(KillAtExit) == 0) exit_hook = true;
  TreeAbandon();
  // On both mechanisms: orphans of the tree come to us, so we can reap
  // them and the scan can find them.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return errno;
  // Whatever is our child now was not started as the tree.
  RecordStrangers();
  if (!g_force_fallback) CgroupCreate();
  g_state = kPrepared;
  return 0;
}

int TreeCgroupFd() { return CgroupDirectoryFd(); }

int TreeJoin() { return CgroupJoin(); }

void TreeStarted(pid_t child, bool joined, bool leads_session) {
  sys::SignalsHeld held(sys::AllSignals());
  // Nothing reaps but this module, and only while the supervisor sleeps or
  // kills, so a child that ended at once is still waitable here. The check
  // is for a caller that reaped it all the same: its pid may then belong
  // to someone else, so it gets no pidfd. With signals blocked, a child
  // still waitable stays ours until the pidfd is open.
  sys::CloseFd(&g_child.pidfd);
  siginfo_t info = {};
  g_child.leads_session = 0;
  g_child.end = -1;
  if (waitid(P_PID, static_cast<id_t>(child), &info,
             WEXITED | WNOHANG | WNOWAIT) == 0) {
    g_child.pidfd = sys::PidfdOpen(child);
    g_child.reaped = 0;
    // A session leader cannot leave its session or its group.
    g_child.leads_session = leads_session;
  } else {
    g_child.reaped = 1;
  }
  ReserveDescriptors();
  if (!joined) CgroupRemove();
  g_child.holder = CgroupExists() ? kCgroup : kDescendants;
  g_child.pid = child;
  g_state = kStarted;
}

void TreeTerminal(dev_t terminal) {
  g_terminal = terminal != 0 ? sys::TerminalNumber(terminal) : 0;
}

void TreeAbandon() {
  g_terminal = 0;
  CgroupForget();
  g_stranger_count = 0;
  sys::CloseFd(&g_child.pidfd);
  ReleaseSpares();
  g_child.pid = 0;
  g_child.leads_session = 0;
  g_child.holder = kDescendants;
  g_state = kIdle;
}

bool TreeIsChild(pid_t pid) { return pid > 0 && g_child.pid == pid; }

int TreeKill() {
  sys::ErrnoKeeper keep;
  switch (g_state) {
    case kIdle:
      return ESRCH;
    case kOver:
    case kLeftAlive:
      return 0;
    default:
      break;
  }
  // Nothing else runs meanwhile: not TreeReap, and not a fatal handler's
  // TreeKill, which runs afterwards and finds the work done.
  sys::SignalsHeld held(sys::AllSignals());
  int result = 0;
  // Asked to end or not, a started tree is killed the same way.
  const bool started = g_state != kPrepared;
  if (!started) {
    // Between fork and TreeStarted the child may not have joined yet.
    result = FallbackKill();
    if (CgroupExists()) CgroupKill();
  } else if (g_child.holder == kCgroup) {
    if (CgroupExists()) result = CgroupKill();
    // A process that moved itself out of the cgroup is still a descendant:
    // it is walked now, with the rest of the tree, not after the wait
    // below.
    if (TreeAlive(0)) FallbackKill();
  } else {
    result = FallbackKill();
  }
  // Whatever the way, the supervisor's own children tell whether it
  // worked: if not, walk once more, and say so when that fails too. What
  // the walk left only because it may not signal it (in a cgroup the kill
  // reaches it all the same) is said at once: no wait and no walk can end
  // it.
  auto only_refused = [started] {
    return started && g_child.holder == kDescendants && g_only_refused_left;
  };
  bool alive = TreeAlive(only_refused() ? 0 : 1000);
  if (alive && !only_refused()) {
    if (started) FallbackKill();
    alive = TreeAlive(only_refused() ? 0 : 1000);
  }
  if (alive) ReportAlive();
  g_state = alive ? kLeftAlive : started ? kOver : kPrepared;
  return result;
}

bool TreeAskToEnd(int64_t deadline_ms) {
  if (g_state != kStarted) return false;
  g_state = kAsked;
  // On its own terminal the child, which holds that terminal, is asked
  // last: its end hangs the terminal up for its whole session, and a
  // process whose terminal has been taken from it so would no longer be
  // asked as the terminal's.
  const pid_t last = g_terminal != 0 && !g_child.reaped ? g_child.pid : 0;
  const bool cgroup = g_child.holder == kCgroup && CgroupExists();
  // The child's group in one signal, then the walk for whatever left it;
  // the scan, which has no use for the group, asks every member itself. On
  // the program's terminal the group's members are not all asked alike.
  const bool scan = !cgroup && ScanFindsTheTree();
  bool group_asked =
      !cgroup && !scan && g_terminal == 0 && SignalChildGroup(SIGTERM);
  if (g_proc_fd < 0) return true;
  // The spare descriptors serve the ask too, and are taken again for the
  // kill once the ask has closed what it opened.
  ReleaseSpares();
  if (cgroup) {
    CgroupAsk(g_proc_fd, last, deadline_ms);
  } else if (scan) {
    ScanAsk(g_proc_fd, getpid(), last, deadline_ms);
    AskLast(g_proc_fd, last);
  } else {
    WalkAskBegin();
    NoteLast(g_proc_fd, last);
    WalkAsk(g_proc_fd, getpid(), group_asked ? g_child.pid : 0, deadline_ms);
    AskLast(g_proc_fd, last);
  }
  ReserveDescriptors();
  return true;
}

bool TreeEnded() {
  if (g_state == kIdle || g_state == kOver) return true;
  if (g_child.holder == kCgroup && CgroupExists()) {
    // A process that moved itself out of the cgroup is the supervisor's
    // child once the group has ended, as below.
    if (!CgroupEmpty()) return false;
    if (g_proc_fd < 0) return true;
  }
  // As TreeAlive tells, but without reaping: the waits reap, at their pace.
  siginfo_t info = {};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return g_proc_fd >= 0 && !LiveOwnChild(g_proc_fd, getpid());
}

int TreeEndFd() {
  return g_child.holder == kCgroup && CgroupExists() ? CgroupEventsFd() : -1;
}

int TreeKillChild() {
  if (g_child.pid == 0) return ESRCH;  // none named
  sys::ErrnoKeeper keep;
  if (g_child.pidfd >= 0)
    return sys::PidfdSendSignal(g_child.pidfd, SIGKILL) == 0 ? 0 : errno;
  sys::SignalsHeld held(sys::OneSignal(SIGCHLD));
  if (g_child.reaped) return ESRCH;
  return kill(g_child.pid, SIGKILL) == 0 ? 0 : errno;
}

bool TreeReap() {
  sys::ErrnoKeeper keep;
  return ReapExited();
}

bool TreeTakeChildEnd(int* wait_status) {
  int status = __atomic_exchange_n(&g_child.end, -1, __ATOMIC_SEQ_CST);
  if (status < 0) return false;
  *wait_status = status;
  return true;
}

int TreeGuardDescriptors(int* keep, int capacity) {
  int fd = CgroupDirectoryFd();
  if (fd < 0 || capacity < 1) return 0;
  keep[0] = fd;
  return 1;
}

bool TreeEndUnwatched(int64_t deadline_ms) {
  return CgroupEndUnwatched(deadline_ms);
}

void TreeForceFallback(bool force) { g_force_fallback = force; }

void TreeForceProcScan(bool force) { g_force_proc_scan = force; }

void TreeForceNoGroupSignals(bool force) { g_force_no_group_signals = force; }

bool TreeUsesCgroup() { return g_child.holder == kCgroup; }
