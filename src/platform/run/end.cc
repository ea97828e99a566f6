// The end of the run. See the signal map (startup/signals.cc) for where
// each cause's end runs.
#include "platform/run/end.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/guard/guard.h"
#include "platform/run/ending_signals.h"
#include "platform/run/grace.h"
#include "platform/run/wait.h"
#include "platform/sys/sys.h"
#include "platform/terminal/terminal.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

namespace {

// How a cause ends the run: which of EndTheRun's steps it takes.
struct EndWay {
  bool terminal_first;  // the terminal given back before the tree's end
  bool grace;           // the tree asked to end and given its grace
  bool whole_tree;      // the tree killed, or only the child
  bool dies;            // the supervisor dies by a signal, given or noted
};

// Indexed by EndCause.
constexpr EndWay kWays[] = {
    // The allowance used up: the watch's planned end, which returns. The
    // terminal stays as the watch had it until the supervisor exits, so
    // keys typed during the grace are not echoed either. An ending signal
    // that comes meanwhile cuts the grace short, and the supervisor dies
    // by it: a run that was stopped is not reported as an allowance used
    // up.
    {false, true, true, true},
    // An ending signal: the user's terminal is theirs again at once, while
    // the tree takes its grace.
    {true, true, true, true},
    // A signal that dumps core: no grace, since the fault may be in the
    // supervisor itself.
    {true, false, true, true},
    // Before the child has started there is no tree to give a grace to,
    // and once the watch is over the tree has ended.
    {true, false, true, true},
    // The one process: nothing else of the run ends.
    {false, false, false, false},
};
static_assert(sizeof kWays / sizeof kWays[0] ==
                  static_cast<int>(EndCause::kProgramAlone) + 1,
              "a way for every cause");

// The grace of this run.
int64_t g_grace_ms = kDefaultGraceMs;

// Asks the tree to end, then waits until it has ended, the grace has
// passed or another ending signal has come. With a grace of 0, after two
// ending signals, or for a tree that was not there to ask, there is none.
// The grace is a deadline: a tree that forks meanwhile cannot stretch it.
void GiveTheGrace() {
  // The grace is cut short by an ending signal that comes after the end
  // began: a second Ctrl-C, or any during the allowance's grace.
  const int requests = EndingRequests();
  if (g_grace_ms <= 0 || requests >= 2) return;
  const int64_t deadline_ms = sys::NowMs() + g_grace_ms;
  if (!TreeAskToEnd(deadline_ms)) return;
  while (EndingRequests() == requests && !TreeEnded()) {
    // The cgroup's events tell of its end at most every 10 ms, and the
    // end of a child of ours tells at once.
    if (WatchWait(deadline_ms * 1000000, TreeEndFd(), true) == Woke::kTime)
      break;
  }
}

// Dies by `signal_number`: its default action, the signal unblocked and
// raised. The first process of a PID namespace is not ended by a signal it
// sends itself, and exits at once with 128 plus the signal's number
// instead, as a shell reports a death by the signal. Nothing held in the
// output buffer is written. Async-signal-safe.
[[noreturn]] void DieBySignal(int signal_number) {
  signal(signal_number, SIG_DFL);
  const sigset_t one = sys::OneSignal(signal_number);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

int EndTheRun(EndCause cause, int signal_number) {
  const EndWay& way = kWays[static_cast<int>(cause)];
  if (way.terminal_first) TerminalRelease();
  // While the program still has its window: what it saves when asked to
  // end may need its terminal.
  if (way.grace) GiveTheGrace();
  // The tree before the window, which a virtual console's release cannot
  // deallocate while the tree holds it, and so that a release that fails
  // in a faulty supervisor leaves at most a window, never a process of the
  // tree.
  int result = way.whole_tree ? TreeKill() : TreeKillChild();
  // The tree has ended: from here on the window is the supervisor's to let
  // go, and no guard's.
  if (way.whole_tree) GuardDismiss();
  TellChildEnd();  // the kill may have reaped it
  WindowRelease();
  if (way.dies) {
    int dies_by = signal_number != 0 ? signal_number : FirstEndingSignal();
    if (dies_by != 0) {
      TerminalRelease();
      DieBySignal(dies_by);
    }
  }
  return result;
}

void EndChildStarted() {
  // Where it may (as root), the supervisor takes the lowest real-time
  // priority from here on: it sleeps nearly all the time, but when its
  // deadline comes it must run, and a tree that forks as fast as it can
  // would otherwise keep it waiting for seconds, since the scheduler shares
  // the processors out evenly among thousands of processes. What it forks
  // from now on starts with the ordinary policy, and the child, forked
  // already, never had any other. An ordinary user's supervisor keeps its
  // ordinary priority, unless RLIMIT_RTPRIO grants that user real-time
  // priorities.
  sys::TakeRealTimePriority();
  if (!ParseGrace(getenv("KELDRUNE_GRACE"), &g_grace_ms)) {
    sys::Say(
        "keldrune: KELDRUNE_GRACE is not a number of seconds; the grace is 2 "
        "seconds\n");
  }
  TakeEndingSignals();
}

void EndWatchOver() {
  // Held throughout, so that a signal that comes now meets either the
  // ending signals' handler or the end below.
  sys::SignalsHeld held(sys::AllSignals());
  GiveBackEndingSignals();
  if (EndingRequests() > 0) EndTheRun(EndCause::kEndingSignal);
}
