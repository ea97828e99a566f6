// Process start-up on Linux: what the OS/2 C runtime did before calling the
// entry routine, and what the Session Manager did when a parent session died.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "keldrune.h"
#include "platform/process_tree.h"
#include "platform/terminal.h"

namespace {

// Standard output's buffer when it is a file or a pipe.
char g_output_buffer[4096];

// Ctrl-C, Ctrl-\, a kill or a hang-up: the supervisor dies by the signal as
// it would without a handler, but first gives the terminal back and takes the
// child's tree with it, as a related session ends with its parent. Nothing
// still held in the output buffer is written.
void OnFatalSignal(int signal_number) {
  TerminalRelease();
  TreeKill();
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered when the handler returns
}

// Ctrl-Z: give the terminal back while stopped; the keyboard calls take it
// again after the job is continued in the foreground.
void OnStop(int) {
  int saved_errno = errno;
  TerminalRelease();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stops here until SIGCONT
  struct sigaction action = {};
  action.sa_handler = OnStop;
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
  errno = saved_errno;
}

// SIGCHLD is kept blocked and waited for by DosSleep, which reaps. The
// handler only gives it SA_NOCLDSTOP and catches a SIGCHLD let through.
void OnChild(int) {}

void InstallSignalHandlers() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  // One fatal handler at a time: a second signal waits for the first.
  const int fatal[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  for (int s : fatal) sigaddset(&action.sa_mask, s);
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGCHLD);
  action.sa_handler = OnFatalSignal;
  for (int s : fatal) sigaction(s, &action, nullptr);

  action.sa_flags = SA_RESTART;
  action.sa_handler = OnStop;
  sigaction(SIGTSTP, &action, nullptr);

  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  action.sa_handler = OnChild;
  sigaction(SIGCHLD, &action, nullptr);
  // Reaped while the supervisor sleeps, a bounded batch at a time: a handler
  // that reaped could be held in it for good by a tree that forks without
  // end, and with it the watch and the fatal signals.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);

  // A reader that went away must not end the run; the write just fails.
  signal(SIGPIPE, SIG_IGN);
  // Read as a background job, the terminal then fails instead of stopping us.
  signal(SIGTTIN, SIG_IGN);
}

// A standard stream the program was started without must not be taken over
// by the first file the platform opens, or output would land in it. Holding
// its place with /dev/null, close-on-exec, keeps it closed for the child.
void HoldStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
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
