// The end of the run: the tree asked to end, a grace for it to save and go,
// then the kill; and the watch's waits, where the ending signals are
// received and the tree's exited processes reaped.
#ifndef KELDRUNE_PLATFORM_RUN_END_H_
#define KELDRUNE_PLATFORM_RUN_END_H_

#include <cstdint>

// The grace when KELDRUNE_GRACE does not give one.
constexpr int64_t kDefaultGraceMs = 2000;

// Reads a grace as KELDRUNE_GRACE gives it, into *milliseconds: a number of
// seconds, with a fraction if wanted (0.5), and optionally the unit as
// GNU timeout takes it: s (seconds), m (minutes), h (hours), d (days).
// Nothing else: no sign, no blank, no exponent. A fraction is rounded up to
// the next millisecond, so that only 0 means no grace; a grace too long to
// count is taken as the longest there is, some thirty years. Null or empty
// text is the default. Returns false for text that is no grace, and then
// gives the default.
bool ParseGrace(const char* text, int64_t* milliseconds);

// The launch, once the tree has named the child: reads KELDRUNE_GRACE (a
// value that is no grace is said in one line on standard error, and the
// default taken), and from now on the ending signals are received where
// the watch waits (SignalsChildStarted).
void EndChildStarted();

// What one of the watch's waits saw.
enum class Woke {
  kTime,    // the deadline came
  kEnding,  // an ending signal came
  kEvent,   // the descriptor it was given turned ready
  kChild,   // a child of the supervisor's ended, and the caller asked
};

// Waits until `deadline_ns` (on sys::NowNs), an ending signal, or POLLPRI
// on `fd` unless it is -1; with `children_too`, also until a child of the
// supervisor's has ended (the tree may have ended then). Meanwhile it reaps the
// tree's exited processes, a batch at a time and a batch at most every tenth of
// a second: a tree that forks without end at a process cap would otherwise have
// the supervisor reap for it as fast as it forks, and a supervisor that works
// that hard is the scheduler's last choice when its deadline comes. What
// is not reaped yet keeps its place at the cap.
Woke WatchWait(int64_t deadline_ns, int fd, bool children_too);

// Ends the tree in two steps: asks it to end (TreeAskToEnd), waits until it
// has ended, the grace has passed or another ending signal has come, then
// kills what is left (TreeKill), whose result it returns. With a grace of
// 0, or after two ending signals, the kill comes at once. The grace is a
// deadline: a tree that forks meanwhile cannot stretch it.
int EndTheTree();

// The end by an ending signal that a wait of the watch's received: the
// terminal given back, the tree ended with its grace, the window let go,
// and the supervisor dies by the first signal.
[[noreturn]] void EndTheRun();

#endif  // KELDRUNE_PLATFORM_RUN_END_H_
