// Process start-up on Linux: the buffering of standard output and the signal
// handlers, set before the entry routine runs; the handlers end the child's
// tree when the supervisor dies, as a related session ends with its parent.
//
// The signal map: everything that runs outside the plain flow of the
// program, and why it is safe where it runs.
//
// Handlers. Each calls only async-signal-safe routines (platform/sys, and
// those the module headers mark so) and keeps errno if it returns.
//   every deadly signal  OnFatalSignal: TerminalRelease (tcsetattr),
//     but SIGPIPE        WindowRelease (pidfd_send_signal to the window's
//                        client, unlinkat of the rendezvous, _Fork and
//                        execve of the prepared client that closes the
//                        window, waitpid, close), TreeKill (every signal held
//                        meanwhile; raw system calls over static tables),
//                        then the default action again and raise: the
//                        supervisor dies by the signal. One at a time: the
//                        others, SIGTSTP and SIGCHLD wait meanwhile.
//   SIGTSTP              OnStop: TerminalRelease, raise(SIGTSTP), and when
//                        continued in the foreground TerminalTake (the
//                        terminal was first opened outside any handler).
//   SIGCHLD              OnChild: nothing, and blocked for good. DosSleep
//                        waits for it with sigtimedwait and reaps a bounded
//                        batch (TreeReap); the tree's kill reaps too. No
//                        handler reaps: a tree that forks without end would
//                        hold it there for good.
//   SIGIO                OnInput (terminal.cc), once the terminal is open:
//                        notes the time and that input came.
//   SIGPIPE, SIGTTIN     ignored: a failed write or read is an error, not
//                        the end of the run or a stop.
//
// The forked child, before exec (RunChild in launch/launch.cc), works from a
// plan the parent made before the fork and makes async-signal-safe calls
// only, since the parent's locks are copied held: TreeJoin (openat, write),
// the error pipe moved clear of the standard descriptors (fcntl), every
// handler reset and the mask emptied (sigaction, sigprocmask), setsid, then
// WindowAttach (ioctl, dup2, environ switched) or standard input from
// /dev/null (open, dup2), descriptors marked close-on-exec (close_range, or
// getdents64 and fcntl), execve; a failure goes down the error pipe (write)
// and the child _exits.
//
// Exit hooks (atexit), which run in the reverse of the order they were
// registered in:
//   1. TreeKill (tree.cc; registered by the first TreePrepare): no part of
//      the tree outlives a supervisor that exits.
//   2. WindowRelease (window.cc; registered by the first WindowOpen that
//      gets a window, before the tree is prepared): the window goes after
//      the tree, closed by its identity, so the program has its terminal
//      while it ends.
//   3. TerminalRelease (terminal.cc; registered when the terminal is first
//      opened, which the launch does before it opens a window): the user's
//      modes come back last, when nothing is left to change them.
// Each is async-signal-safe too, as a fatal handler may be running the
// same call, and each does nothing the second time.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "keldrune.h"
#include "platform/sys/sys.h"
#include "platform/terminal/terminal.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

namespace {

// Standard output's buffer when it is a file or a pipe.
char g_output_buffer[4096];

// Every signal whose default action ends the process (Ctrl-C, Ctrl-\, a
// kill, a hang-up, a timer, a limit, a fault): the supervisor dies by the
// signal as it would without a handler, but first gives the terminal back and
// takes the child's tree with it, as a related session ends with its parent.
// Nothing still held in the output buffer is written.
void OnFatalSignal(int signal_number) {
  TerminalRelease();
  WindowRelease();
  TreeKill();
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered when the handler returns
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

// SIGCHLD is kept blocked and waited for by DosSleep, which reaps. The
// handler only gives it SA_NOCLDSTOP and catches a SIGCHLD let through.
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
  // One fatal handler at a time: a second signal waits for the first.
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
  // while the supervisor sleeps, a bounded batch at a time, since a handler
  // that reaped could be held in it for good by a tree that forks without
  // end, and with it the watch and the fatal signals.
  const sigset_t child_only = sys::OneSignal(SIGCHLD);
  sigprocmask(SIG_SETMASK, &child_only, nullptr);
}

// A standard stream the program was started without must not be taken over
// by the first file the platform opens, or output would land in it. Holding
// its place with /dev/null, close-on-exec, keeps it closed for the child.
void HoldStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = sys::OpenAt(AT_FDCWD, "/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
      dup3(null, fd, O_CLOEXEC);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  HoldStandardStreams();
  // Line by line on a terminal, in 4096-byte blocks to a file or a pipe.
  if (isatty(STDOUT_FILENO))
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  else
    setvbuf(stdout, g_output_buffer, _IOFBF, sizeof g_output_buffer);
  InstallSignalHandlers();
  return KeldruneMain(argc, argv);
}
