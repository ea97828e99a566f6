// The desktop's terminal emulator, started apart from the supervisor.
//
//   supervisor ── fork ──> starter: setsid, fork, exit at once
//                           └──> watcher ── fork ──> emulator (exec)
//
// The starter is reaped at once, before the tree is prepared, so the
// watcher and the emulator are orphans of it, taken by init (or by a
// subreaper above the supervisor), never by the supervisor. The watcher
// waits for the emulator and reports on a pipe: the emulator's pid, an
// exec that failed, or an end other than with status 0, with the first
// line the emulator printed. An emulator that ends with 0 may have handed
// the window to a server of its own, so that end says nothing.
#include "platform/window/desktop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/sys/text.h"
#include "platform/window/multiplexer.h"
#include "platform/window/release.h"

namespace {

// What the watcher reports, one message a write (below PIPE_BUF, so whole).
enum ReportKind { kStarted = 1, kExecFailed = 2, kEnded = 3 };
struct Report {
  int kind;
  int value;  // the emulator's pid, the exec's errno, or its wait status
  char first_line[200];
};

// How long the starter and the watcher may take to report the emulator.
const int kStartMs = 5000;
// The descriptor the report goes out on in the starter, the watcher and
// the emulator (until its exec).
const int kReportFd = 3;

void Send(const Report& report) {
  sys::WriteAll(kReportFd, &report, sizeof report);
}

// The watcher: starts the emulator and tells what becomes of it.
[[noreturn]] void Watch(char* const* argv, char* const* environment) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) _exit(1);
  sys::Fd errors(pipe_fds[0]);
  sys::Fd errors_writer(pipe_fds[1]);
  pid_t emulator = fork();
  if (emulator < 0) _exit(1);
  if (emulator == 0) {
    dup2(errors_writer.get(), STDERR_FILENO);
    execve(argv[0], argv, environment);
    Report failed = {kExecFailed, errno, ""};
    Send(failed);
    _exit(127);
  }
  errors_writer.Reset();
  Report started = {kStarted, emulator, ""};
  Send(started);
  // The first line it prints tells why it failed, if it fails. Whatever
  // follows is read and dropped, so that the emulator never blocks on it.
  std::string said;
  sys::Fd pidfd(sys::PidfdOpen(emulator));
  for (;;) {
    pollfd p[2] = {{errors.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int ready =
        sys::RetryEintr([&] { return poll(p, pidfd.ok() ? 2 : 1, -1); });
    if (ready < 0) break;
    if (p[0].revents != 0) {
      char buffer[512];
      ssize_t n = sys::RetryEintr(
          [&] { return read(errors.get(), buffer, sizeof buffer); });
      if (n <= 0) break;
      if (said.size() < sizeof started.first_line)
        said.append(buffer, static_cast<std::size_t>(n));
    } else if (pidfd.ok() && p[1].revents != 0) {
      break;
    }
  }
  int status = 0;
  sys::RetryEintr([&] { return waitpid(emulator, &status, 0); });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) _exit(0);
  Report ended = {kEnded, status, ""};
  said = said.substr(0, said.find('\n'));
  std::strncpy(ended.first_line, said.c_str(), sizeof ended.first_line - 1);
  Send(ended);
  _exit(0);
}

// The starter, in the supervisor's fork: nothing of the supervisor's goes
// on into the emulator's session but the report pipe.
[[noreturn]] void Start(int report_writer, char* const* argv,
                        char* const* environment) {
  sys::DefaultSignals();
  if (setsid() < 0 || !sys::NullStandardStreams()) _exit(1);
  if (dup3(report_writer, kReportFd, O_CLOEXEC) < 0 &&
      report_writer != kReportFd)
    _exit(1);
  sys::CloseFrom(kReportFd + 1);
  pid_t watcher = fork();
  if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
  Watch(argv, environment);
}

std::string EmulatorEnded(const std::string& name, const Report& report) {
  std::string how = sys::HowItEnded(name, report.value);
  std::string said(report.first_line,
                   strnlen(report.first_line, sizeof report.first_line));
  return said.empty() ? how : how + " (" + said + ")";
}

std::string ExecFailed(const std::string& name, int error) {
  if (error == ENOENT) return name + " is not there";
  return name + " cannot be run: " + strerror(error);
}

}  // namespace

bool HaveDesktop() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

bool StartEmulator(const std::string& title, const std::string& helper,
                   const std::string& argument, EmulatorStart* start,
                   std::string* reason) {
  const char* chosen = getenv("KELDRUNE_TERMINAL");
  std::string path;
  if (chosen != nullptr && chosen[0] != '\0') {
    start->name = chosen;
    if (!sys::FindOnPath(chosen, &path)) {
      *reason = start->name + " is not on the PATH";
      return false;
    }
  } else {
    bool found = false;
    for (const char* name : {"x-terminal-emulator", "xterm"}) {
      start->name = name;
      if ((found = sys::FindOnPath(name, &path))) break;
    }
    if (!found) {
      *reason = "neither x-terminal-emulator nor xterm is on the PATH";
      return false;
    }
  }

  // Everything the starter and the watcher need, made before the fork.
  std::vector<std::string> arguments = {path, "-T",   title,
                                        "-e", helper, argument};
  std::vector<char*> argv = sys::Pointers(&arguments);
  std::vector<std::string> environment_text = MultiplexerFreeEnvironment();
  std::vector<char*> environment = sys::Pointers(&environment_text);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *reason = std::string("no pipe: ") + strerror(errno);
    return false;
  }
  sys::Fd report(pipe_fds[0]);
  sys::Fd report_writer(pipe_fds[1]);
  pid_t starter;
  {
    // No supervisor handler may run in the starter before it has reset
    // them; SIGCHLD stays held until the starter is reaped, as start-up
    // keeps it.
    sys::SignalsHeld held(sys::AllSignals());
    starter = fork();
    if (starter == 0)
      Start(report_writer.get(), argv.data(), environment.data());
  }
  if (starter < 0) {
    *reason = std::string("fork: ") + strerror(errno);
    return false;
  }
  {
    sys::SignalsHeld held(sys::OneSignal(SIGCHLD));
    sys::RetryEintr([&] { return waitpid(starter, nullptr, 0); });
  }

  // The first word is the emulator's pid, or why it is not running.
  Report first = {};
  pollfd p = {report.get(), POLLIN, 0};
  if (sys::PollUntil(&p, 1, sys::NowMs() + kStartMs) <= 0 ||
      sys::RetryEintr([&] {
        return read(report.get(), &first, sizeof first);
      }) != static_cast<ssize_t>(sizeof first)) {
    *reason = start->name + " did not start";
    return false;
  }
  if (first.kind == kExecFailed) {
    *reason = ExecFailed(start->name, first.value);
    return false;
  }
  start->pidfd = sys::PidfdOpen(first.value);
  // A signal that ends the run while the window is waited for ends the
  // emulator too.
  ReleaseTrackClient(first.value);
  start->report = report.Release();
  start->report_writer = report_writer.Release();
  return true;
}

std::string EmulatorFailure(const EmulatorStart& start) {
  pollfd p = {start.report, POLLIN, 0};
  Report report = {};
  if (start.report < 0 || poll(&p, 1, 0) != 1 ||
      sys::RetryEintr([&] {
        return read(start.report, &report, sizeof report);
      }) != static_cast<ssize_t>(sizeof report))
    return "";
  if (report.kind == kExecFailed) return ExecFailed(start.name, report.value);
  if (report.kind == kEnded) return EmulatorEnded(start.name, report);
  return "";
}

void EmulatorDone(EmulatorStart* start, bool give_up) {
  ReleaseForgetClient();
  if (give_up && start->pidfd >= 0) sys::PidfdSendSignal(start->pidfd, SIGKILL);
  sys::CloseFd(&start->pidfd);
  sys::CloseFd(&start->report);
  sys::CloseFd(&start->report_writer);
}
