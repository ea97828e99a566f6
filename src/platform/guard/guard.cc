// The guard (see guard.h), started as the desktop's emulator is, apart from
// the supervisor:
//
//   supervisor ── fork ──> starter: setsid, fork, exit at once
//                           └──> guard: waits on the socket
//
// The starter is reaped at once, and the supervisor is no subreaper while it
// runs, so the guard is an orphan of it, taken by init (or by a subreaper
// above the supervisor), never by the supervisor: an orphan that came back
// to the supervisor would be taken for the tree's. Born in the supervisor's
// own cgroup, it is no part of the tree's, and in a session of its own,
// without a controlling terminal and heedless of the terminal's signals, it
// outlives the supervisor's process group being killed and its terminal
// hanging up.
#include "platform/guard/guard.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

#include "platform/sys/sys.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

namespace {

// What the supervisor sends once the run is over.
const char kRunOver = 'o';

// How long the guard waits for the killed tree to end before it lets the
// window go: what outlasts that, the sweep of a later start ends.
const int64_t kTreeEndMs = 10000;

// What the guard pays no heed to: its supervisor's terminal hanging up, the
// keys that send signals there, the requests to end that its supervisor
// gets. Until its own session begins, the starter is still in the
// supervisor's process group, and must not stop at Ctrl-Z either.
const int kIgnored[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                        SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// The supervisor's end of the socket, close-on-exec, while a guard runs.
int g_run_over = -1;

// At exit, as at every other end of the run: the tree first, and only then
// is the guard told that the run is over.
void DismissAtExit() {
  TreeKill();
  GuardDismiss();
}

// The starter, before it forks the guard: what the guard needs is kept, and
// nothing else. Done here rather than in the guard, which inherits it all,
// so that the guard, which may wait for days, maps none of the code it
// takes. What the supervisor had open stays open no longer for being here:
// its terminal, a pipe its caller reads to the end, the program's terminal.
void KeepOnly(int socket) {
  prctl(PR_SET_NAME, "keldrune-guard");
  int keep[12] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, socket};
  const int capacity = static_cast<int>(std::size(keep));
  int count = 4;
  count += TreeGuardDescriptors(keep + count, capacity - count);
  count += WindowGuardDescriptors(keep + count, capacity - count);
  if (!sys::NullStandardStreams()) _exit(1);
  sys::CloseAllBut(keep, count);
  // Nor the file system of the supervisor's working directory.
  if (chdir("/") != 0) _exit(1);
}

// The guard: waits until the run is over, or until the supervisor is gone
// without saying so, and then ends what the run left.
[[noreturn]] void Guard(int socket) {
  for (;;) {
    char said = 0;
    ssize_t n = read(socket, &said, 1);
    if (n == 1 && said == kRunOver) _exit(0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
  }
  // As root, the lowest real-time priority, as the supervisor takes it: a
  // tree that forks as fast as it can must not keep the guard from the
  // processor.
  sys::TakeRealTimePriority();
  TreeEndUnwatched(sys::NowMs() + kTreeEndMs);
  WindowRelease();
  _exit(0);
}

}  // namespace

void GuardStart() {
  GuardDismiss();  // the guard of an earlier start in this process
  if (TreeCgroupFd() < 0) return;
  // The first process of a PID namespace takes every process of it along
  // when it dies, a guard as well as the tree; a guard there would only be
  // one more child of its own.
  if (getpid() == 1) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  sys::Fd ours(ends[0]);
  sys::Fd guards(ends[1]);
  int status = -1;
  {
    // No handler of the supervisor's may run in the starter or the guard.
    sys::SignalsHeld held(sys::AllSignals());
    int subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    if (subreaper != 0) prctl(PR_SET_CHILD_SUBREAPER, 0);
    pid_t starter = fork();
    if (starter == 0) {
      ours.Reset();
      sys::DefaultSignals(kIgnored, static_cast<int>(std::size(kIgnored)));
      if (setsid() < 0) _exit(1);
      KeepOnly(guards.get());
      pid_t guard = _Fork();
      if (guard != 0) _exit(guard < 0 ? 1 : 0);
      Guard(guards.get());
    }
    if (starter > 0)
      sys::RetryEintr([&] { return waitpid(starter, &status, 0); });
    if (subreaper != 0) prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Known before any signal held meanwhile comes: an end of the run that
    // it starts must find the guard to dismiss, or the guard would let the
    // window go a second time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
    __atomic_store_n(&g_run_over, ours.Release(), __ATOMIC_SEQ_CST);
    static bool exit_hook = false;
    if (!exit_hook && atexit(DismissAtExit) == 0) exit_hook = true;
  }
}

void GuardDismiss() {
  int socket = __atomic_exchange_n(&g_run_over, -1, __ATOMIC_SEQ_CST);
  if (socket < 0) return;
  sys::ErrnoKeeper keep;
  // A guard that is gone already reads nothing, and makes no SIGPIPE.
  sys::RetryEintr(
      [&] { return send(socket, &kRunOver, 1, MSG_NOSIGNAL | MSG_DONTWAIT); });
  close(socket);
}
