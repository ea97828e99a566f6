// The end of the run, written once: whatever ends it goes through
// EndTheRun, named by its cause, and every cause takes the same steps in
// the same order, leaving out only what it has no use for (end.cc says
// which). The launch tells the end when the child has started, and
// start-up when the watch is over.
#ifndef KELDRUNE_PLATFORM_RUN_END_H_
#define KELDRUNE_PLATFORM_RUN_END_H_

// Why the run ends.
enum class EndCause {
  kAllowanceUsed,      // the watch's slices are used up (DosKillProcess)
  kEndingSignal,       // an ending signal noted in the watch, or once it is
                       // over (Ctrl-C, SIGTERM, a hang-up...)
  kCoreSignal,         // a signal that dumps core (Ctrl-\, a fault), in its
                       // handler
  kSignalBeforeStart,  // any other deadly signal before the child has
                       // started, or once the watch is over, in its handler
  kProgramAlone,       // DosKillProcess of the one process, not the tree
};

// Ends the run for `cause`, in this order: the user's terminal given back,
// the tree asked to end and given its grace, the kill, the window let go;
// then the supervisor dies by `signal_number` (or, with none given, by an
// ending signal noted by then), or the kill's result is returned (0 or an
// errno value). Async-signal-safe for the causes that have no grace, which
// the fatal handler ends with.
int EndTheRun(EndCause cause, int signal_number = 0);

// The launch, once the tree has named the child: the supervisor takes the
// real-time priority it may, reads KELDRUNE_GRACE (a value that is no
// grace is said in one line on standard error, and the default taken), and
// from now on the ending signals are received where the watch waits.
void EndChildStarted();

// Start-up, once the entry routine has returned: the ending signals end
// the run at once again, and one noted meanwhile ends it now, by that
// signal. The tree is over by now, so nothing is waited for.
void EndWatchOver();

#endif  // KELDRUNE_PLATFORM_RUN_END_H_
