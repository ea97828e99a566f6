// The guard: a small process beside the supervisor, outside the program's
// tree, that ends the tree and lets its window go when the supervisor ends
// without ending the run itself: killed outright (SIGKILL from a job runner
// that gives up, the OOM killer) or by a fault its handlers cannot catch.
//
// It is a fork of the supervisor, made once the tree's cgroup and the
// window exist and before the program starts, so it holds by inheritance
// what it needs to act on them: the cgroup's directory (that group and no
// other, whatever becomes of its path), the window's identity as the
// release made it ready, the connection the helper holds the window open
// by. It keeps nothing else of the supervisor's. It waits on a socket whose
// other end only the supervisor holds: "the run is over" (GuardDismiss)
// ends it quietly; an end of file without it ends the tree
// (TreeEndUnwatched), then lets the window go (WindowRelease), then the
// guard.
//
// Only a cgroup holds a tree whose supervisor is gone: where the tree is
// walked there is no guard.
#ifndef KELDRUNE_PLATFORM_GUARD_GUARD_H_
#define KELDRUNE_PLATFORM_GUARD_GUARD_H_

// Parent, once TreePrepare has made the tree's cgroup and before the child
// is forked: starts the guard, where the tree has a cgroup. A guard that
// cannot be had is not said: the run goes on as it would without one.
void GuardStart();

// The run is over: the tree has ended, and the supervisor lets the window
// go itself. Tells the guard, which then ends. Async-signal-safe; later
// calls do nothing.
void GuardDismiss();

#endif  // KELDRUNE_PLATFORM_GUARD_GUARD_H_
