// The process tree of the one child the supervisor starts: where it lives and
// how it is ended. Two mechanisms stand behind it:
//  - a cgroup v2 group of the tree's own, where the hierarchy is writable:
//    every descendant is in it whatever it does with sessions and parents,
//    and the kernel ends the whole group at once (cgroup.kill);
//  - otherwise the supervisor is a child subreaper, so orphans of the tree
//    are reparented to it, and the tree is every descendant of the
//    supervisor, found by walking the kernel's lists of children down from
//    the supervisor (or, where the kernel keeps none, by scanning /proc) and
//    killed through pidfds, pass after pass until no new member appears.
//    A group that cgroup.kill leaves populated is walked the same way.
// Nothing outside the tree is ever signalled.
//
// The launch calls these in order: TreePrepare before fork, TreeJoin in the
// forked child before exec, then TreeStarted or TreeAbandon in the parent.
#ifndef KELDRUNE_PLATFORM_TREE_TREE_H_
#define KELDRUNE_PLATFORM_TREE_TREE_H_

#include <sys/types.h>

#include <cstdint>

// Parent, before fork: makes the supervisor a subreaper and, unless the
// fallback is forced, creates the tree's cgroup. The supervisor's children
// that exist now (a shell's background job left to it by `exec`, the
// window's processes) are no part of the tree: no end of the tree signals
// them or waits for them. Returns 0 or an errno value for a failure that
// must stop the launch.
int TreePrepare();

// Parent, before TreePrepare: what a service manager that holds the tree
// shows for it, the session title (see user_scope.h). Not copied: it must
// outlive the TreePrepare that follows.
void TreeDescribe(const char* title);

// Parent, after TreePrepare: a descriptor of the tree's cgroup directory, so
// the child can be created inside it (clone3 with CLONE_INTO_CGROUP), which
// is far cheaper than moving it there afterwards; -1 when there is none.
int TreeCgroupFd();

// Forked child, before exec: moves the calling process into the tree's
// cgroup, if there is one. Async-signal-safe. Returns 0 or an errno value;
// on failure the parent must be told (TreeStarted's `joined`).
int TreeJoin();

// Parent, after the child has exec'd: records it. `joined` is false when the
// child could not enter the cgroup; the tree is then the supervisor's
// descendants, as where no cgroup could be made.
// `leads_session` tells that the child made itself a session leader before
// exec, so its process group belongs to the tree for as long as it lives.
void TreeStarted(pid_t child, bool joined, bool leads_session);

// Parent, after TreePrepare: the device of the program's terminal of its
// own (the window's, the child's controlling terminal), or 0 for none. The
// ask before a grace hangs up what runs on it (see TreeAskToEnd).
void TreeTerminal(dev_t terminal);

// Parent, after a failed start: removes what TreePrepare made.
void TreeAbandon();

// True once TreeStarted has recorded `pid` as the child.
bool TreeIsChild(pid_t pid);

// Sends SIGKILL to every process of the tree and removes the cgroup (with
// any groups the tree made inside it). The cgroup is frozen first, and the
// walk stops members before reading their children once the tree shows it
// forks during the kill, so a tree that forks as fast as it can is ended
// too; a process that moved itself out of the cgroup is walked as soon as
// the group has ended. Afterwards the supervisor's own children (strangers
// apart) tell whether anything of the tree is left; if so the kill is tried
// once more, and then one line, "keldrune: could not end every process of
// the program's tree", goes to standard error, once a run; at once when the
// walk found nothing left but what it may not signal. What the kill needs
// (/proc, spare descriptors) is taken when the child starts.
// Async-signal-safe, so the fatal-signal handlers may call it. Returns 0, or
// ESRCH when no child was started, or another errno value.
int TreeKill();

// The first step of the tree's end, before a grace: asks every process of
// the tree to end, and sends SIGCONT to those that are stopped, so that
// they can. A process whose controlling terminal is the program's own
// (TreeTerminal) gets SIGHUP, as when that terminal's window is closed,
// unless it ignores SIGHUP or catches SIGTERM and not SIGHUP; every other
// process gets SIGTERM. Each process is asked once, the child last. In a
// cgroup the group is frozen meanwhile, so every member gets the signal at
// once and none starts a process that misses it, and the processes that
// left the group are walked; otherwise the tree is walked, pass after pass
// until one finds no new process. Nothing is asked past `deadline_ms` (on
// sys::NowMs) but the child: a tree that forks as it is asked cannot
// stretch the grace. Only a started tree is asked, and only once: returns
// true when this call asked it, false when there was none to ask (not
// started, asked already, or killed).
bool TreeAskToEnd(int64_t deadline_ms);

// True when no process of the tree is left alive, a process that moved
// itself out of the cgroup too. It does not reap, so a tree whose many
// orphans wait to be reaped may show as alive until they are.
bool TreeEnded();

// A descriptor whose POLLPRI tells that the tree may have ended (the
// cgroup's events), or -1 when SIGCHLD is what tells.
int TreeEndFd();

// Sends SIGKILL to the child alone. Returns 0 or an errno value.
int TreeKillChild();

// Reaps exited children of the supervisor without waiting, a bounded number
// a call, so that a tree that forks without end cannot hold the caller.
// Returns true when none was left, false when more may be waiting.
// Async-signal-safe. The watch's waits (DosSleep, the grace) call it, with
// SIGCHLD blocked (a handler that reaped could be held in it for good by
// such a tree).
bool TreeReap();

// How the child ended, once the tree's reaping (TreeReap, or a kill's) has
// reaped it: true with its wait status in *wait_status, on the first call
// after that and on no other. Async-signal-safe.
bool TreeTakeChildEnd(int* wait_status);

// ---- In the guard (guard/guard.h) -------------------------------------------
// The guard is forked from the supervisor once the tree is prepared in a
// cgroup, and ends the tree if the supervisor dies without ending it. These
// run there, on its copy of the tree's state.

// The descriptors of the tree that the guard keeps when it closes the rest,
// into `keep` (at most `capacity`): the cgroup's directory. Returns how
// many; 0 where the tree has no cgroup.
int TreeGuardDescriptors(int* keep, int capacity);

// Ends the tree of a supervisor that died: every process of its cgroup is
// killed, the group frozen meanwhile and thawed after (it may have been
// frozen when the supervisor died, in the midst of the ask), and the group
// is removed with the groups inside it once it is empty, waiting until
// `deadline_ms` (on sys::NowMs) at most. It acts through the cgroup's
// directory, on that group and no other, whatever has become of its path.
// True when the group is gone.
bool TreeEndUnwatched(int64_t deadline_ms);

#endif  // KELDRUNE_PLATFORM_TREE_TREE_H_
