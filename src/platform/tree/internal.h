// What the files of the process tree module share, and nothing outside the
// module uses: tree.h stays the one interface.
//
//  tree.cc     the entry points and the tree's state; the fallback kill
//              that picks the walk or the scan
//  helpers.cc  what a process's stat says of its end, and reaping
//  cgroup.cc   the tree's cgroup v2 group
//  walk.cc     the walk down the kernel's children lists
//  scan.cc     the whole-/proc scan, where there are none
//
// TreeKill and TreeReap run in signal handlers, and so does everything they
// call: no allocation, no stdio, no directory streams; fixed static tables,
// raw system calls and hand-made number parsing, from platform/sys.
#ifndef KELDRUNE_PLATFORM_TREE_INTERNAL_H_
#define KELDRUNE_PLATFORM_TREE_INTERNAL_H_

#include <limits.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/sys/sys.h"

namespace process_tree {

// ---- Helpers of the tree's own (helpers.cc) ---------------------------------

// A process whose last thread has ended.
bool Ended(const sys::ProcessStat& stat);

// Enough for the processes of most systems in one pass; the walk and the
// scan size their tables by it.
constexpr int kCapacity = 32768;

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

// Reaps exited children of the supervisor without waiting, at most
// kReapBatch of them: a tree that forks without end, held at a process cap,
// always has another, since each one reaped frees the place the next takes.
// Returns true when none was left. The one place that learns that the child
// itself has been reaped.
constexpr int kReapBatch = 32;
bool ReapExited();

// ---- The tree's state (tree.cc) ---------------------------------------------

extern bool g_force_fallback;
extern bool g_force_proc_scan;
// TreePrepare ran and the child may exist, though TreeStarted has not
// named it yet.
extern volatile sig_atomic_t g_prepared;
extern volatile sig_atomic_t g_tree_in_cgroup;
extern volatile pid_t g_child;
extern int g_child_pidfd;
// Only used without pidfds (before Linux 5.3): the child's pid is then
// signalled by number, which is safe only until it has been reaped.
extern volatile sig_atomic_t g_child_reaped;
extern volatile sig_atomic_t g_killing;
// The child led a session of its own when it was recorded. A session leader
// stays one, so its process group stays in its session.
extern volatile sig_atomic_t g_child_leads_session;
// A kill found the whole tree ended: nothing is left that could start a
// process, so a later kill (at exit, say) has nothing to do.
extern volatile sig_atomic_t g_tree_over;

// The kill without the cgroup: the child's process group, then the walk,
// or the scan where the kernel lists no children. Returns 0 or an errno.
int ScanKill();

// ---- The cgroup (cgroup.cc) -------------------------------------------------

// The tree's cgroup, while it exists.
struct Cgroup {
  char path[PATH_MAX];    // empty when there is none
  int kill_fd = -1;       // cgroup.kill; missing before Linux 5.14
  int events_fd = -1;     // cgroup.events, for "populated 0"
  int directory_fd = -1;  // the group itself, to start or join a child in
};

extern Cgroup g_cgroup;

// Makes <our cgroup>/keldrune.<pid>. Any failure leaves no cgroup and the
// tree falls back to the /proc scan.
void CgroupCreate();
void CgroupCloseFiles();
// Removes the cgroup's directory, which the kernel allows once no live
// process is in it. Returns true when it is gone.
bool CgroupRemove();
// Kills the cgroup's processes, waits up to two seconds for them to end,
// and removes the cgroup.
int CgroupKill();

// ---- The walk down the children lists (walk.cc) -----------------------------

// True when the kernel lists children: the supervisor's own list is there.
bool HasChildrenFiles(int proc_fd, pid_t self);
// Returns true when a pass found every member ended and none new.
bool WalkKill(int proc_fd, pid_t self, bool group_killed);
// The way that needs fewest descriptors, for when the walk could not be
// made: kills the supervisor's own children by pid, and again as their
// children come to it, until it has none. Needs one descriptor at a time;
// when none is to be had it closes *spare_fd for it. Returns true when
// the supervisor has no child left.
bool PeelKill(int proc_fd, pid_t self, int* spare_fd);

// ---- The whole-/proc scan (scan.cc) -----------------------------------------

// The whole-/proc way, for kernels without the children files.
void ProcScanKill(int proc_fd, pid_t self);

}  // namespace process_tree

#endif  // KELDRUNE_PLATFORM_TREE_INTERNAL_H_
