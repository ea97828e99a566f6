// The supervisor's signal handlers, installed at start-up.
//
// The signal map: everything that runs outside the plain flow of the
// program, and why it is safe where it runs.
//
// Handlers. Each calls only async-signal-safe routines (platform/sys, and
// those the module headers mark so) and keeps errno if it returns. A
// signal start-up found ignored (SIGHUP under nohup, SIGINT or SIGQUIT in
// a shell's background job) or handled (by a sanitizer's runtime) keeps
// that disposition.
//   every deadly signal  OnFatalSignal (here), until the child has started
//     but SIGPIPE        (while the launch waits for a window, say), for the
//                        signals that dump core (Ctrl-\, SIGABRT, SIGSEGV,
//                        SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU,
//                        SIGXFSZ) always, and for all again once the watch
//                        is over: EndTheRun (run/end.cc) for a signal that
//                        dumps core or one before the start, that is
//                        TerminalRelease (tcsetattr), TreeKill (below),
//                        GuardDismiss (send, close), TellChildEnd (below),
//                        WindowRelease
//                        (pidfd_send_signal to the window's client, unlinkat
//                        of the hand-over's socket and directory, _Fork and
//                        execve of the prepared client that closes the
//                        window, waitpid, poll, kill, close; a virtual
//                        console closed and deallocated: ioctl, nanosleep),
//                        then the death by the signal (its default action
//                        again, the signal unblocked and raised; _exit
//                        where that does not end us). No grace: the fault
//                        may be in the supervisor itself. One at a time:
//                        the others, SIGTSTP and SIGCHLD wait meanwhile.
//   the other deadly     OnEndingSignal (run/ending_signals.cc), from the
//     signals (Ctrl-C,   child's start (EndChildStarted) to the watch's end
//     SIGTERM, SIGHUP,   (EndWatchOver): notes the signal, nothing more.
//     SIGUSR1, SIGALRM,  The watch's waits (WatchWait in run/wait.cc, in
//     the real-time      DosSleep and in the grace) hold them blocked, take
//     ones...)           them with sigtimedwait (or let them through to the
//                        handler in ppoll, where the grace watches the
//                        cgroup's events), and act on what came in the
//                        plain flow: DosSleep ends the run with the tree's
//                        grace, and during the grace another cuts it short.
//                        Outside those waits the handler also sets
//                        /dev/null under standard output (openat, dup3,
//                        close): a write blocked on a stopped terminal or a
//                        full pipe then ends, since the handler is not
//                        restarting, and whatever the write was is lost, as
//                        it would be when the supervisor dies by the signal
//                        anyway.
//   SIGTSTP              OnStop (here): TerminalRelease, raise(SIGTSTP),
//                        and when continued in the foreground TerminalTake
//                        (the terminal was first opened outside any
//                        handler).
//   SIGCHLD              OnChild (here): nothing, and blocked but in the
//                        watch's waits, which let it through at most every
//                        tenth of a second (less often while batches come
//                        full) and reap a bounded batch (TreeReap); the
//                        tree's kill reaps too. No handler reaps: a tree
//                        that forks without end would hold it there.
//   SIGIO                OnInput (terminal/terminal.cc), once the terminal
//                        is open: notes the time and that input came.
//   SIGPIPE, SIGTTIN     ignored: a failed write or read is an error, not
//                        the end of the run or a stop.
// TreeKill holds every signal while it runs, and works with raw system
// calls over static tables; it reaps, and so do the watch's waits. The
// child's wait status, once reaped, is kept for the run's end, which tells
// the window how the child ended (TellChildEnd, after each batch the waits
// reap and after the kill: a send that never waits to the window's helper,
// or a write that never waits on a virtual console), so that nothing there
// can hold a handler or the watch past a deadline.
//
// The forked child, before exec (RunChild in launch/launch.cc), works from a
// plan the parent made before the fork and makes async-signal-safe calls
// only, since the parent's locks are copied held: TreeJoin (openat, write),
// the error pipe moved clear of the standard descriptors (fcntl), every
// handler reset and the mask emptied (sigaction, sigprocmask), setsid, then
// WindowAttach (ioctl, dup2, environ switched) or standard input from
// /dev/null (openat, dup2), descriptors marked close-on-exec (close_range,
// or getdents64 and fcntl), execve; a failure goes down the error pipe
// (write) and the child _exits.
//
// The window's other processes, none of them part of the tree:
//   - the multiplexer's client (window/multiplexer.cc: RunClient),
//     started by posix_spawnp, whose attributes put every signal back to
//     its default and empty the mask before exec, and whose file actions
//     close every descriptor above the standard streams;
//   - the client that closes the window (RunPreparedClose), which the
//     release runs, from a fatal handler too: _Fork, which takes no lock,
//     then sys::DefaultSignals, /dev/null under the standard streams, the
//     other descriptors closed (close_range) and execve of what was made
//     ready before, as in the child above;
//   - the desktop's starter and watcher (window/desktop.cc), forked in the
//     plain flow with every signal held, so no handler of the supervisor's
//     runs in them: the starter puts the signals back, leaves the session,
//     forks the watcher and _exits; the watcher, which never returns to the
//     supervisor's code and has its one thread, may allocate; it forks the
//     emulator into a process group of its own, reports on a pipe, ends
//     that group when the supervisor's word (or its end) gives the window
//     up, and _exits;
//   - the probe of a virtual console (window/console.cc: HeldBySession),
//     forked in the plain flow with every signal held, which it keeps:
//     setsid, ioctl (TIOCSCTTY, TIOCNOTTY), _exit;
//   - keldrune-window, a program of its own in the window: it ignores
//     SIGHUP only while it gives its terminal up (which hangs up its own
//     process group), and sends with MSG_NOSIGNAL.
//
// The guard (guard/guard.cc), no part of the tree either: GuardStart forks
// its starter in the plain flow, once the tree's cgroup is made, with every
// signal held and the subreaper off (PR_SET_CHILD_SUBREAPER, set again once
// the starter is reaped), so that the guard is nobody's orphan of ours. The
// starter, a copy of the supervisor that never returns to its code and has
// its one thread: sys::DefaultSignals with the terminal's signals ignored
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU) and
// the mask emptied, setsid, prctl (its name), TreeGuardDescriptors and
// WindowGuardDescriptors (close), /dev/null under the standard streams,
// every other descriptor closed (close_range), chdir, _Fork, _exit. The
// guard, forked from it: read on its socket; at "the run is over", _exit;
// at end of file, the lowest real-time priority where it may, then
// TreeEndUnwatched (writes to the cgroup's files, a pidfd opened before a
// member's /proc is read, pidfd_send_signal, poll, rmdir), WindowRelease
// (as the fatal handler's, above, on the copy of the window's state it was
// forked with), _exit.
//
// The end of the run is written once, in run/end.cc (EndTheRun), with the
// table of its causes: the terminal given back, the tree asked to end
// (TreeAskToEnd: SIGHUP on the program's own terminal, SIGTERM elsewhere,
// SIGCONT to the stopped) and given its grace (until it has ended, the grace
// has passed or another ending signal came), the kill (TreeKill), the guard
// told that the run is over (GuardDismiss), the window told how the child
// ended and let go (WindowRelease), then the death by the signal, or
// DosKillProcess's return at the allowance's end. The fatal handler's causes
// leave out the ask and the grace, and keep the order: the tree before the
// window, which a virtual console's release cannot deallocate while the tree
// holds it, and so that a release that fails in a faulty supervisor leaves at
// most a window, never a process of the tree. A supervisor killed outright
// takes none of these steps; its guard takes the kill's and the window's, in
// the same order.
//
// From the child's start on, a supervisor allowed to (root) runs at the
// lowest real-time priority (EndChildStarted), so that a tree that forks
// without end cannot keep it from its deadlines. Every loop above that
// waits on another process (for the tree to die, a client to answer, the
// kernel to let a console go) sleeps or polls meanwhile, so none keeps a
// processor from the processes it waits on; what the supervisor forks from
// then on (the client that closes the window) starts with the ordinary
// policy (reset on fork).
//
// Exit hooks (atexit), which run in the reverse of the order they were
// registered in:
//   0. DismissAtExit (guard/guard.cc; registered by the first GuardStart,
//      after the tree's own hook): TreeKill, then GuardDismiss, so that the
//      guard is told the run is over only once the tree has ended, and never
//      lets go of a window the supervisor lets go of.
//   1. TreeKill (tree/tree.cc; registered by the first TreePrepare): no
//      part of the tree outlives a supervisor that exits.
//   2. WindowRelease (window/window.cc; registered by the first WindowOpen
//      that gets a window, before the tree is prepared): the window goes
//      after the tree, closed by its identity, so the program has its
//      terminal while it ends.
//   3. TerminalRelease (terminal/terminal.cc; registered when the terminal
//      is first opened, which the launch does before it opens a window):
//      the user's modes come back last, when nothing is left to change
//      them.
// Each is async-signal-safe too, as a fatal handler may be running the
// same call, and each does nothing the second time. After a planned end
// the tree is over, the guard dismissed and the window gone before exit,
// so 0, 1 and 2 find nothing to do, but for a virtual console that the
// tree still held when it was let go, which 2 deallocates.
#include "platform/startup/signals.h"

#include <signal.h>

#include "platform/run/end.h"
#include "platform/run/ending_signals.h"
#include "platform/sys/sys.h"
#include "platform/terminal/terminal.h"

namespace {

// A deadly signal that ends the run at once: before the child has started,
// for the signals that dump core always, and once the watch is over.
void OnFatalSignal(int signal_number) {
  EndTheRun(DumpsCore(signal_number) ? EndCause::kCoreSignal
                                     : EndCause::kSignalBeforeStart,
            signal_number);
}

// Ctrl-Z: give the terminal back while stopped, and take it again as soon
// as the job is continued in the foreground, so that keys typed then are not
// echoed either. Continued in the background, the terminal stays as it is.
void OnStop(int) {
  sys::ErrnoKeeper keep;
  bool was_taken = TerminalRelease();
  signal(SIGTSTP, SIG_DFL);
  const sigset_t stop = sys::OneSignal(SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until SIGCONT
  // Another Ctrl-Z now waits for the handler to be back, and the terminal is
  // taken only then: a stop must never find it taken and no handler.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  struct sigaction action = {};
  action.sa_handler = OnStop;
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
  if (was_taken) TerminalTake();
}

// SIGCHLD is kept blocked and let through only where the watch waits, which
// then reaps. The handler only gives it SA_NOCLDSTOP and ends the wait.
void OnChild(int) {}

// True for a signal whose default action ends the process: all but those
// that stop or continue it or are ignored by default, and SIGKILL, which
// cannot be caught.
bool EndsTheProcess(int signal_number) {
  switch (signal_number) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGKILL:
      return false;
    default:
      return true;
  }
}

// True when start-up leaves the disposition a signal came with.
bool KeepsInherited(int signal_number, const struct sigaction& found) {
  // An ignored hang-up (nohup) or interrupt key (a shell without job control
  // runs background commands so): the caller took them away on purpose. On
  // Linux the shell's job control gives the terminal's signal focus to the
  // foreground job, so the program need not take it itself.
  if (found.sa_handler == SIG_IGN)
    return signal_number == SIGHUP || signal_number == SIGINT ||
           signal_number == SIGQUIT;
  // Before main, only a sanitizer's runtime installs a handler (for faults:
  // SIGSEGV, SIGBUS, SIGFPE): its report of the program's own fault comes
  // first, and it ends the process itself.
  return found.sa_handler != SIG_DFL;
}

}  // namespace

void InstallSignalHandlers() {
  // Held while the handlers change: a signal that comes meanwhile meets the
  // disposition it is left with. The mask is cleared at the end.
  const sigset_t all = sys::AllSignals();
  sigprocmask(SIG_SETMASK, &all, nullptr);

  // The signals that end the run through OnFatalSignal. SIGPIPE is ignored
  // below. glibc refuses the few numbers it keeps for its own threads.
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int s = 1; s <= SIGRTMAX; s++)
    if (EndsTheProcess(s) && s != SIGPIPE) sigaddset(&fatal, s);

  struct sigaction action = {};
  // One fatal handler at a time: a second signal waits for the first. The
  // ending signals' handler, from the child's start on, runs with the same
  // mask.
  action.sa_mask = fatal;
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGCHLD);
  action.sa_handler = OnFatalSignal;
  for (int s = 1; s <= SIGRTMAX; s++) {
    if (sigismember(&fatal, s) != 1) continue;
    // Set, and put back what was found when it is to be kept: one system
    // call for most signals instead of a look first for every one.
    struct sigaction found = {};  // a sanitizer may refuse to fill it
    if (sigaction(s, &action, &found) == 0 && KeepsInherited(s, found))
      sigaction(s, &found, nullptr);
  }
  EndingSignalsFrom(action);

  action.sa_flags = SA_RESTART;
  action.sa_handler = OnStop;
  sigaction(SIGTSTP, &action, nullptr);

  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  action.sa_handler = OnChild;
  sigaction(SIGCHLD, &action, nullptr);

  // A reader that went away must not end the run; the write just fails.
  signal(SIGPIPE, SIG_IGN);
  // Read as a background job, the terminal then fails instead of stopping us.
  signal(SIGTTIN, SIG_IGN);

  // A signal blocked by whoever started the program would never end it or
  // reach these handlers (nor the keyboard's SIGIO): the mask it came with is
  // not the program's. SIGCHLD alone stays blocked: children are reaped
  // where the watch waits, a bounded batch at a time, since a handler that
  // reaped could be held in it for good by a tree that forks without end,
  // and with it the watch and the fatal signals.
  const sigset_t child_only = sys::OneSignal(SIGCHLD);
  sigprocmask(SIG_SETMASK, &child_only, nullptr);
}
