// The watch's waits: where the supervisor spends nearly all its time, so
// where the ending signals are received and the tree's exited processes
// reaped.
#ifndef KELDRUNE_PLATFORM_RUN_WAIT_H_
#define KELDRUNE_PLATFORM_RUN_WAIT_H_

#include <cstdint>

// What one of the watch's waits saw.
enum class Woke {
  kTime,    // the deadline came
  kEnding,  // an ending signal came
  kEvent,   // the descriptor it was given turned ready
  kChild,   // a child of the supervisor's ended, and the caller asked
};

// Waits until `deadline_ns` (on sys::NowNs), an ending signal, or POLLPRI
// on `fd` unless it is -1; with `children_too`, also until a child of the
// supervisor's has ended (the tree may have ended then). Meanwhile it reaps
// the tree's exited processes, a batch at a time and a batch at most every
// tenth of a second: a tree that forks without end at a process cap would
// otherwise have the supervisor reap for it as fast as it forks, and a
// supervisor that works that hard is the scheduler's last choice when its
// deadline comes. What is not reaped yet keeps its place at the cap.
Woke WatchWait(int64_t deadline_ns, int fd, bool children_too);

// Once the tree has reaped the child, tells the window how it ended, for
// its last line: the window stays until the run ends. Async-signal-safe.
void TellChildEnd();

#endif  // KELDRUNE_PLATFORM_RUN_WAIT_H_
