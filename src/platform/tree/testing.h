// The process tree's hooks for tests (and the benchmark): they choose the
// mechanism a tree is ended by, and tell which one holds it. The program
// never calls them; tree.h is its interface.
#ifndef KELDRUNE_PLATFORM_TREE_TESTING_H_
#define KELDRUNE_PLATFORM_TREE_TESTING_H_

// Forces the fallback even where a cgroup could be made.
void TreeForceFallback(bool force);

// Forces the whole-/proc scan even where the kernel lists children; with
// TreeForceFallback, for the whole kill.
void TreeForceProcScan(bool force);

// Takes the way of a kernel without pidfd group signals (before Linux 6.9)
// even where they are had.
void TreeForceNoGroupSignals(bool force);

// True when the started tree is held in a cgroup.
bool TreeUsesCgroup();

#endif  // KELDRUNE_PLATFORM_TREE_TESTING_H_
