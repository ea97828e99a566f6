// What the files of the process tree module share, and nothing outside the
// module uses: tree.h stays the one interface (testing.h the tests' hooks).
//
//  tree.cc     the entry points, the tree's state and its lifecycle,
//              reaping, and the fallback kill that picks the walk, the peel
//              or the scan
//  cgroup.cc   the tree's cgroup v2 group
//  user_scope.cc  a scope from the user's service manager to make it in,
//              where no cgroup of ours is writable
//  walk.cc     the walk down the kernel's children lists, and the peel
//  scan.cc     the whole-/proc scan, where there are none
//
// TreeKill runs in the fatal-signal handlers, and so does everything it
// calls: no allocation, no stdio, no directory streams; fixed static
// tables, the raw system calls and hand-made number parsing of
// platform/sys.
#ifndef KELDRUNE_PLATFORM_TREE_INTERNAL_H_
#define KELDRUNE_PLATFORM_TREE_INTERNAL_H_

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/sys/sys.h"

namespace process_tree {

// ---- Shared by the ways of ending the tree ----------------------------------

// A process whose last thread has ended. A zombie leader whose other
// threads still run shows 'Z' too, so the thread count must be down to it.
inline bool HasEnded(const sys::ProcessStat& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1;
}

// The program's terminal of its own, as sys::TerminalNumber numbers it; 0
// when it has none (tree.cc).
uint32_t ProgramTerminal();

// The signal a process is asked to end with, before its grace. On the
// program's own terminal it is the hang-up that closing the terminal's
// window sends: a program made for a terminal is written for that end (a
// game saves, a shell writes its history). A process there that ignores
// SIGHUP (nohup) gets SIGTERM, and so does one that catches SIGTERM and not
// SIGHUP: it was written to save on SIGTERM, and SIGHUP would kill it.
// Every other process gets SIGTERM.
inline int AskSignal(const sys::ProcessStat& stat) {
  const uint32_t terminal = ProgramTerminal();
  if (terminal == 0 || stat.terminal != terminal) return SIGTERM;
  if ((stat.ignored & sys::SignalBit(SIGHUP)) != 0) return SIGTERM;
  if ((stat.caught & sys::SignalBit(SIGTERM)) != 0 &&
      (stat.caught & sys::SignalBit(SIGHUP)) == 0)
    return SIGTERM;
  return SIGHUP;
}

// Sends SIGCONT to a process that `stat` shows stopped, so that it can end.
inline void ContinueIfStopped(const sys::ProcessRef& process,
                              const sys::ProcessStat& stat) {
  if (stat.state == 'T') sys::SignalProcess(process, SIGCONT);
}

// Asks one process of the tree to end: the one place that decides what a
// process is asked with (AskSignal), and continues it if stopped. `stat`
// is what /proc showed of it when it was opened. Returns the ask's result:
// 0, or -1 with errno.
inline int AskProcess(const sys::ProcessRef& process,
                      const sys::ProcessStat& stat) {
  int result = sys::SignalProcess(process, AskSignal(stat));
  int error = errno;
  ContinueIfStopped(process, stat);
  errno = error;
  return result;
}

// The process an ask leaves to the end (the child, on its own terminal):
// NoteLast notes it for the walk (WalkNoteAsked), which then passes over it,
// and AskLast asks it, once every other process has been. `last` is the
// caller's unreaped child, or 0 for none (tree.cc).
void NoteLast(int proc_fd, pid_t last);
void AskLast(int proc_fd, pid_t last);

// Enough for the processes of most systems in one pass; the walk and the
// scan size their tables by it.
constexpr int kCapacity = 32768;

// The directory buffer of the walk and the scan, which never run at once
// (tree.cc).
extern char g_directory_buffer[32768];

// Calls visit(id) for each entry of the directory open at `fd` whose name
// is a process or thread id (in /proc, or a process's task/), reading into
// the static buffer. Returns 0, or the errno of a failed read.
template <typename Visit>
int ForEachIdEntry(int fd, Visit visit) {
  return sys::ForEachEntry(fd, g_directory_buffer, sizeof g_directory_buffer,
                           [&visit](const char* name, unsigned char) {
                             pid_t id;
                             if (sys::ParsePid(name, std::strlen(name), &id))
                               visit(id);
                           });
}

// Reaps exited children of the supervisor without waiting, a bounded batch
// of them: a tree that forks without end, held at a process cap, always has
// another, since each one reaped frees the place the next takes. Returns
// true when none was left. The one place that learns that the child itself
// has been reaped, and keeps how it ended for TreeTakeChildEnd (tree.cc).
bool ReapExited();

// The supervisor's own children from before TreePrepare (a shell's
// background job that `exec keldrune` left to it, say) are no part of the
// tree: never signalled, never waited for. True for the one with this pid
// and start (tree.cc).
bool IsStranger(pid_t pid, uint64_t start);
// The same for a child of the supervisor's known by its pid alone: its
// start is read only when a stranger has that pid.
bool IsStrangerPid(int proc_fd, pid_t pid);

// sys::PidfdSignalGroup, or EINVAL, as from a kernel without group signals,
// when the tests force that (tree.cc).
int SignalGroup(int pidfd, int signal_number);

// The kill without the cgroup, and the fallback dispatcher: the child's
// process group, then the walk (or the peel when the walk cannot be made),
// or the scan where the kernel lists no children. Returns 0 or an errno
// value (tree.cc).
int FallbackKill();

// ---- The cgroup (cgroup.cc) -------------------------------------------------

// Makes <our cgroup>/keldrune.<pid>: the one place the tree's cgroup is
// made, after the sweep of the groups that supervisors now gone left there.
// Any failure leaves no cgroup, and the tree is then the supervisor's
// descendants.
void CgroupCreate();
// True while the cgroup exists.
bool CgroupExists();
// The cgroup's directory, to start a child in; -1 when there is none.
int CgroupDirectoryFd();
// Moves the calling process into the cgroup. Async-signal-safe; keeps
// errno. Returns 0 or an errno value.
int CgroupJoin();
// Removes the cgroup's directory, which the kernel allows once no live
// process is in it. Returns true when it is gone.
bool CgroupRemove();
// Removes the cgroup if it can, and forgets it either way.
void CgroupForget();
// Kills the cgroup's processes, waits up to two seconds for them to end,
// and removes the cgroup.
int CgroupKill();
// Asks every process in the cgroup and the groups inside it to end
// (AskProcess), the cgroup frozen meanwhile, and then, still frozen, every
// descendant of the supervisor that is not in it (one that moved itself
// out), by the walk (WalkAsk). `last`, when not 0, is asked after all the
// others. `proc_fd` is a descriptor of /proc. Nothing is asked once
// `deadline_ms` has come, but `last`.
void CgroupAsk(int proc_fd, pid_t last, int64_t deadline_ms);
// The cgroup's events, whose POLLPRI tells of a change; -1 when none.
int CgroupEventsFd();
// True when the cgroup holds no live process.
bool CgroupEmpty();
// In the guard, once the supervisor has died: ends the cgroup's processes
// and removes it, as the sweep ends a stale group (TreeEndUnwatched).
bool CgroupEndUnwatched(int64_t deadline_ms);

// ---- The walk down the children lists, and the peel (walk.cc) ---------------

// True when the kernel lists children: the supervisor's own list is there.
bool HasChildrenFiles(int proc_fd, pid_t self);
// The supervisor's own children, as the kernel lists them, into `pids`.
// Returns how many, or -1 when the list could not be read whole or holds
// more than `capacity`.
int OwnChildren(int proc_fd, pid_t self, pid_t* pids, int capacity);
// True while the supervisor has a child that may be running and is no
// stranger: one is, or its list of children could not be read whole.
// Zombies do not count, so nothing need be reaped first.
bool LiveOwnChild(int proc_fd, pid_t self);
// The walk's record of the processes one ask has asked: it begins empty,
// and a process noted in it is not asked again, though its children are
// looked for. The cgroup's ask notes the members it asked, so that the
// walk after it asks only what left the group.
void WalkAskBegin();
void WalkNoteAsked(pid_t pid, uint64_t start);
// Asks every descendant of `self` to end (AskProcess) once, pass after pass
// until one finds no new process or `deadline_ms` has come, but for those
// noted since WalkAskBegin. `asked_group`, when not 0, is the process group
// (the child's) asked just before: its members are not asked again.
void WalkAsk(int proc_fd, pid_t self, pid_t asked_group, int64_t deadline_ms);
// How a kill by the walk ended.
enum class WalkEnd {
  kOver,     // a pass found every member ended and none new
  kRefused,  // the same, but for members it may not signal (they took
             // other ids): a limit of the kernel's that no retry lifts
  kUnsure,   // a member may be left: the peel, or another walk, may find it
};
// Kills every descendant of `self`. `killed_group`, when not 0, is the
// process group (the child's) that was killed just before.
WalkEnd WalkKill(int proc_fd, pid_t self, pid_t killed_group);
// The way that needs fewest descriptors, for when the walk could not be
// made: kills the supervisor's own children by pid, and again as their
// children come to it, until it has none. Needs one descriptor at a time;
// when none is to be had it closes *spare_fd for it. Returns true when
// the supervisor has no child left.
bool PeelKill(int proc_fd, pid_t self, int* spare_fd);

// ---- The whole-/proc scan (scan.cc) -----------------------------------------

// The whole-/proc way, for kernels without the children files.
void ScanKill(int proc_fd, pid_t self);
// Asks every member the scan finds to end (AskProcess), `last` (when not
// 0) after all the others, and none but `last` once `deadline_ms` has come.
void ScanAsk(int proc_fd, pid_t self, pid_t last, int64_t deadline_ms);

}  // namespace process_tree

#endif  // KELDRUNE_PLATFORM_TREE_INTERNAL_H_
