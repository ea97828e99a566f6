// DosStartSession on Linux: the program is started as a background process in
// a POSIX session of its own, and the call returns only once it is known
// whether the program's exec succeeded.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/guard/guard.h"
#include "platform/launch/split_args.h"
#include "platform/os2.h"
#include "platform/run/end.h"
#include "platform/sys/sys.h"
#include "platform/sys/text.h"
#include "platform/terminal/terminal.h"
#include "platform/tree/tree.h"
#include "platform/window/window.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// What the forked child tells the parent through the error pipe, one message
// of two ints each. The pipe is close-on-exec, so a successful exec shows as
// end of file.
const int kStageJoinFailed = 1;  // the child stays outside the tree's cgroup
const int kStageExecFailed = 2;  // the child ends without running the program

const char kCommandProcessor[] = "/bin/sh";

// Highest descriptor the last-resort loop marks, so a huge or unlimited
// RLIMIT_NOFILE does not make the start crawl.
const long kMaxDescriptorLoop = 1L << 20;

// Everything the child needs, prepared in the parent: between fork and exec
// the child only makes async-signal-safe calls.
struct ExecPlan {
  std::string file;
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  // Where the file is looked for, in order, as execvp looks on PATH.
  std::vector<std::string> candidates;
  // True for a name without a slash: the candidates come from PATH.
  bool search = false;
  // argv for running a candidate as a shell script: /bin/sh, the candidate
  // (filled in by the child), then the arguments after argv[0].
  std::vector<char*> script_argv;
  int descriptor_limit = 0;
};

ExecPlan MakePlan(const char* program, const char* argument_text) {
  ExecPlan plan;
  std::string text = argument_text;
  if (program[0] == '\0') {
    plan.file = kCommandProcessor;
    plan.arguments.push_back("sh");
    if (text.compare(0, 3, "/c ") == 0 || text.compare(0, 3, "/C ") == 0) {
      plan.arguments.push_back("-c");
      plan.arguments.push_back(text.substr(3));
    } else {
      for (std::string& a : SplitArgumentText(text))
        plan.arguments.push_back(std::move(a));
    }
  } else {
    plan.file = program;
    plan.arguments.push_back(program);
    for (std::string& a : SplitArgumentText(text))
      plan.arguments.push_back(std::move(a));
  }
  plan.candidates = sys::SearchPlaces(plan.file);
  plan.search = plan.file.find('/') == std::string::npos;
  rlimit limit;
  long highest = kMaxDescriptorLoop;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMaxDescriptorLoop))
    highest = static_cast<long>(limit.rlim_cur);
  plan.descriptor_limit = static_cast<int>(highest);
  return plan;
}

// ---- In the forked child ---------------------------------------------------

void SendMessage(int fd, int stage, int error) {
  int message[2] = {stage, error};
  // A failed write shows the parent end of file and an early exit.
  sys::WriteAll(fd, message, sizeof message);
}

[[noreturn]] void FailExec(int fd, int error) {
  SendMessage(fd, kStageExecFailed, error);
  _exit(127);
}

void MarkCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Fallback for kernels without close_range: the open descriptors as
// /proc/self/fd lists them.
bool MarkCloseOnExecFromProc() {
  sys::Fd dir(sys::OpenAt(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) return false;
  alignas(8) char buffer[4096];
  const int own = dir.get();
  int error = sys::ForEachEntry(
      own, buffer, sizeof buffer, [own](const char* name, unsigned char) {
        int fd;
        if (sys::ParseNumber(name, std::strlen(name), &fd) && fd >= 3 &&
            fd != own)
          MarkCloseOnExec(fd);
      });
  return error == 0;
}

// The program inherits only standard input, output and error.
void MarkDescriptorsCloseOnExec(int descriptor_limit) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (MarkCloseOnExecFromProc()) return;
  for (int fd = 3; fd < descriptor_limit; ++fd) MarkCloseOnExec(fd);
}

// Standard input is /dev/null: the program runs in the background and must
// not read the keyboard that the supervisor watches.
int RedirectStandardInput() {
  int fd = sys::OpenAt(AT_FDCWD, "/dev/null", O_RDONLY);
  if (fd < 0) return errno;
  if (fd == STDIN_FILENO) {
    if (fcntl(fd, F_SETFD, 0) < 0) return errno;
    return 0;
  }
  int rc = sys::RetryEintr([&] { return dup2(fd, STDIN_FILENO); });
  int error = rc < 0 ? errno : 0;
  close(fd);
  return error;
}

// A file the kernel cannot run is a shell script, as execvp and the shells
// take it, unless it looks binary: a NUL byte in its first line, as in a DOS
// or foreign executable. That one is reported rather than fed to the shell.
bool LooksBinary(const char* file) {
  sys::Fd fd(sys::OpenAt(AT_FDCWD, file, O_RDONLY));
  if (!fd.ok()) return false;
  char head[80];
  ssize_t n =
      sys::RetryEintr([&] { return read(fd.get(), head, sizeof head); });
  fd.Reset();
  for (ssize_t i = 0; i < n && head[i] != '\n'; ++i)
    if (head[i] == '\0') return true;
  return false;
}

// Runs the plan's file, or reports the errno of the exec that failed. A name
// with a slash gets exactly that errno. A PATH search goes on as execvp's
// does: past a place that is missing or not a directory, and past a denial,
// which is reported if nothing runnable is found. A denial counts whether it
// came from the file or from a directory on the way: a directory that may
// not be searched can still hold the program, so "not found" would be a
// guess, and execvp, env and posix_spawnp report EACCES there too.
[[noreturn]] void ExecPlanFile(ExecPlan& plan, int error_fd) {
  bool denied = false;
  for (const std::string& candidate : plan.candidates) {
    const char* file = candidate.c_str();
    execve(file, plan.argv.data(), environ);
    int error = errno;
    if (error == ENOEXEC) {
      if (LooksBinary(file)) FailExec(error_fd, ENOEXEC);
      plan.script_argv[1] = const_cast<char*>(file);
      execve(kCommandProcessor, plan.script_argv.data(), environ);
      error = errno;
    }
    if (!plan.search) FailExec(error_fd, error);
    switch (error) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;  // not here: try the next place
      default:
        FailExec(error_fd, error);
    }
  }
  FailExec(error_fd, denied ? EACCES : ENOENT);
}

[[noreturn]] void RunChild(ExecPlan& plan, int error_fd, bool in_tree) {
  // The tree must hold the child before it can start children of its own.
  int join_error = in_tree ? 0 : TreeJoin();

  // Keep the error pipe clear of the standard descriptors that are about to
  // be replaced, in case the supervisor started with some of them closed.
  if (error_fd <= STDERR_FILENO) {
    int moved = fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) _exit(127);
    error_fd = moved;
  }
  if (join_error != 0) SendMessage(error_fd, kStageJoinFailed, join_error);

  // None of the supervisor's handlers, ignored signals or mask reach the
  // program.
  sys::DefaultSignals();

  // A new session has no controlling terminal, so Ctrl-C and a hang-up of
  // the supervisor's terminal do not reach the program. In a window of its
  // own, the window's terminal becomes its controlling terminal.
  if (setsid() < 0) FailExec(error_fd, errno);
  int error = WindowIsOpen() ? WindowAttach() : RedirectStandardInput();
  if (error != 0) FailExec(error_fd, error);
  MarkDescriptorsCloseOnExec(plan.descriptor_limit);

  ExecPlanFile(plan, error_fd);
}

// ---- In the parent ---------------------------------------------------------

// The kernel's clone3 arguments, as far as they are used here.
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
  uint64_t set_tid;
  uint64_t set_tid_size;
  uint64_t cgroup;
};
const uint64_t kCloneIntoCgroup = 0x200000000ULL;  // Linux 5.7

// Forks the child, born inside the tree's cgroup when there is one: moving
// a process into a cgroup afterwards waits for the kernel's RCU grace
// period, which costs milliseconds at every start. *in_tree tells whether
// that worked; otherwise the child joins by itself.
pid_t ForkChild(bool* in_tree) {
  *in_tree = false;
  int cgroup = TreeCgroupFd();
  if (cgroup >= 0) {
    CloneArgs args = {};
    args.flags = kCloneIntoCgroup;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(cgroup);
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid >= 0) {
      *in_tree = true;
      return static_cast<pid_t>(pid);
    }
    // An older kernel, or one that refuses: fork, and the child joins.
  }
  return fork();
}

// Reaps a child that did not get to run its program. Nothing has reaped it
// yet: the tree reaps only while the supervisor sleeps or kills (see the
// signal map in startup/signals.cc), and a kill here ends the supervisor.
void ReapFailedChild(pid_t pid) {
  sys::RetryEintr([&] { return waitpid(pid, nullptr, 0); });
}

// Reads the child's messages until the pipe closes. Returns 0 when the
// program was exec'd, or the errno value that stopped it. *read_failed tells
// that the pipe itself failed, so the child's fate is unknown.
int AwaitExec(int read_fd, bool* joined, bool* read_failed) {
  int message[2];
  char* bytes = reinterpret_cast<char*>(message);
  std::size_t have = 0;
  int exec_error = 0;
  for (;;) {
    ssize_t n = sys::RetryEintr(
        [&] { return read(read_fd, bytes + have, sizeof message - have); });
    if (n < 0) {
      *read_failed = true;
      return errno;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof message) continue;
    have = 0;
    if (message[0] == kStageJoinFailed)
      *joined = false;
    else if (message[0] == kStageExecFailed)
      exec_error = message[1] != 0 ? message[1] : ECHILD;
  }
  // A partial message means the child died while telling of a failure.
  if (exec_error == 0 && have != 0) exec_error = ECHILD;
  return exec_error;
}

}  // namespace

APIRET DosStartSession(STARTDATA* start_data, ULONG* session_id,
                       PID* process_id) {
  if (start_data == nullptr || start_data->PgmName == nullptr ||
      session_id == nullptr || process_id == nullptr)
    return EINVAL;
  const char* text = start_data->PgmInputs != nullptr
                         ? reinterpret_cast<const char*>(start_data->PgmInputs)
                         : "";
  ExecPlan plan = MakePlan(start_data->PgmName, text);
  // Pointers into the arguments, taken where the plan no longer moves.
  plan.argv = sys::Pointers(&plan.arguments);
  plan.script_argv.push_back(const_cast<char*>(kCommandProcessor));
  plan.script_argv.insert(plan.script_argv.end(), plan.argv.begin(),
                          plan.argv.end());  // [1] becomes the file

  // The keyboard takes the terminal before the child exists: no key typed
  // during the watch is echoed, and a child that changes the terminal's
  // modes cannot make its modes the ones given back at the end.
  TerminalTake();
  // Before the tree is prepared: the multiplexer's client, a tmux server it
  // starts and a terminal emulator are no part of it.
  WindowOpen(start_data->PgmTitle);

  // The one clean-up: every way out that starts no child lets the window go
  // and undoes what TreePrepare made (nothing, if it failed), and every way
  // out gives the caller its signal mask back.
  sigset_t saved;
  sigprocmask(SIG_SETMASK, nullptr, &saved);
  bool started = false;
  sys::ScopeExit clean_up([&] {
    if (!started) {
      GuardDismiss();
      WindowRelease();
      TreeAbandon();
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
  });

  TreeDescribe(start_data->PgmTitle);
  int prepare_error = TreePrepare();
  if (prepare_error != 0) return static_cast<APIRET>(prepare_error);
  // Before the child: a supervisor killed outright from its start on leaves
  // nothing of the tree.
  GuardStart();

  // What the child's controlling terminal will be, while the window's
  // terminal is still open here.
  const dev_t terminal = WindowTerminal();

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) return static_cast<APIRET>(errno);
  sys::Fd read_end(pipe_fds[0]);
  sys::Fd write_end(pipe_fds[1]);

  // No supervisor handler may run in the child before it has reset them.
  const sigset_t all = sys::AllSignals();
  sigprocmask(SIG_SETMASK, &all, nullptr);
  bool in_tree = false;
  pid_t pid = ForkChild(&in_tree);
  if (pid == 0) {
    read_end.Reset();
    RunChild(plan, write_end.get(), in_tree);
  }
  int fork_error = errno;
  // SIGCHLD stays blocked, as start-up keeps it, until the tree has named
  // the child: a caller's own handler that reaped could otherwise take a
  // child that ended at once before it is known.
  sigset_t during_start = saved;
  sigaddset(&during_start, SIGCHLD);
  sigprocmask(SIG_SETMASK, &during_start, nullptr);
  write_end.Reset();
  WindowStarted();
  if (pid < 0) return static_cast<APIRET>(fork_error);

  bool joined = true;
  bool read_failed = false;
  int error = AwaitExec(read_end.get(), &joined, &read_failed);
  read_end.Reset();
  if (error != 0) {
    // A child that reported a failure is exiting on its own; only after a
    // failed read may it still be running.
    if (read_failed) kill(pid, SIGKILL);
    ReapFailedChild(pid);
    return static_cast<APIRET>(error);
  }

  TreeTerminal(terminal);
  TreeStarted(pid, joined, true);  // RunChild's setsid succeeded
  // A child that could not join the cgroup is walked: its tree is none of
  // the guard's, nor, while it runs, is its window.
  if (!joined) GuardDismiss();
  started = true;
  EndChildStarted();
  *session_id = static_cast<ULONG>(pid);  // setsid made it the session leader
  *process_id = static_cast<PID>(pid);
  return NO_ERROR;
}
