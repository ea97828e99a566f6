// The desktop's terminal emulator, started apart from the supervisor.
//
//   supervisor ── fork ──> starter: setsid, fork, exit at once
//                           └──> watcher ── fork ──> emulator (exec)
//
// The starter is reaped at once, before the tree is prepared, so the
// watcher and the emulator are orphans of it, taken by init (or by a
// subreaper above the supervisor), never by the supervisor. The watcher
// waits for the emulator and reports on a pipe: the emulator's pid, an
// exec that failed, or an end other than with status 0, with the last
// line the emulator printed. An emulator that ends with 0 may have handed
// the window to a server of its own, so that end says nothing.
//
// The emulator leads a process group of its own, and the watcher leaves
// it unreaped until the supervisor has said, on a second pipe, whether it
// keeps the window: so the group's number stays the emulator's, and when
// the window does not come (or the supervisor ends before it has one),
// the watcher ends the whole group, whatever a wrapper script started in
// it, not the emulator alone.
#include "platform/window/desktop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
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
  char last_line[200];
};

// What the supervisor says to the watcher, one byte: the window was had,
// or is given up. The end of the pipe without a word gives it up too.
const char kKeep = 'k';
const char kGiveUp = 'g';

// How long the starter and the watcher may take to report the emulator.
const int kStartMs = 5000;
// The descriptors the report goes out on and the word comes in on, in the
// starter, the watcher and the emulator (until its exec).
const int kReportFd = 3;
const int kWordFd = 4;
// How much of what the emulator prints is kept for its last line.
const std::size_t kKeptOutput = 4096;

void Send(const Report& report) {
  sys::WriteAll(kReportFd, &report, sizeof report);
}

// The last line of `text` that holds anything but blanks.
std::string LastLine(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  std::size_t start = text.find_last_of("\r\n", end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The wait status that waitid's answer stands for.
int WaitStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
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
    setpgid(0, 0);
    dup2(errors_writer.get(), STDERR_FILENO);
    execve(argv[0], argv, environment);
    Report failed = {kExecFailed, errno, ""};
    Send(failed);
    _exit(127);
  }
  setpgid(emulator, emulator);  // whichever of the two comes first
  errors_writer.Reset();
  sys::Fd pidfd(sys::PidfdOpen(emulator));
  Report started = {kStarted, emulator, ""};
  Send(started);
  // What it prints tells why it failed, if it fails: the last line, since
  // warnings come before the error that ends it. Whatever it prints is
  // read, so that the emulator never blocks on it.
  std::string said;
  bool word_open = true, errors_open = true, ended = false;
  bool keep = false, given_up = false;
  int status = 0;
  while (!ended || word_open) {
    pollfd p[3] = {{errors_open ? errors.get() : -1, POLLIN, 0},
                   {word_open ? kWordFd : -1, POLLIN, 0},
                   {ended ? -1 : pidfd.get(), POLLIN, 0}};
    int ready = sys::RetryEintr([&] { return poll(p, 3, -1); });
    if (ready < 0) break;
    if (p[0].revents != 0) {
      char buffer[512];
      ssize_t n = sys::RetryEintr(
          [&] { return read(errors.get(), buffer, sizeof buffer); });
      if (n <= 0) {
        errors_open = false;
      } else {
        said.append(buffer, static_cast<std::size_t>(n));
        if (said.size() > kKeptOutput) said.erase(0, said.size() - kKeptOutput);
      }
    }
    if (p[1].revents != 0) {
      char word = kGiveUp;
      if (sys::RetryEintr([&] { return read(kWordFd, &word, 1); }) == 1 &&
          word == kKeep) {
        keep = true;
      } else {
        // Not unreaped yet, the emulator still holds its group's number.
        kill(-emulator, SIGKILL);
        given_up = true;
      }
      word_open = false;
      close(kWordFd);
    }
    // Without a pidfd (before Linux 5.3) its end is waited for once its
    // output has ended.
    bool gone = p[2].fd >= 0 && p[2].revents != 0;
    if (!ended && (gone || (!pidfd.ok() && !errors_open))) {
      siginfo_t info = {};
      if (sys::RetryEintr([&] {
            return waitid(P_PID, static_cast<id_t>(emulator), &info,
                          WEXITED | WNOWAIT);
          }) != 0)
        break;
      ended = true;
      status = WaitStatus(info);
      // Once the supervisor has spoken, nobody reads the report.
      if (!keep && !given_up &&
          !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        Report report = {kEnded, status, ""};
        std::string line = LastLine(said);
        std::strncpy(report.last_line, line.c_str(),
                     sizeof report.last_line - 1);
        Send(report);
      }
    }
  }
  sys::RetryEintr([&] { return waitpid(emulator, &status, 0); });
  _exit(0);
}

// The starter, in the supervisor's fork: nothing of the supervisor's goes
// on into the emulator's session but the two pipes.
[[noreturn]] void Start(int report_writer, int word_reader, char* const* argv,
                        char* const* environment) {
  sys::DefaultSignals();
  if (setsid() < 0 || !sys::NullStandardStreams()) _exit(1);
  // Clear of the places they go to, then there.
  int report = fcntl(report_writer, F_DUPFD_CLOEXEC, kWordFd + 1);
  int word = fcntl(word_reader, F_DUPFD_CLOEXEC, kWordFd + 1);
  if (report < 0 || word < 0 || dup3(report, kReportFd, O_CLOEXEC) < 0 ||
      dup3(word, kWordFd, O_CLOEXEC) < 0)
    _exit(1);
  sys::CloseFrom(kWordFd + 1);
  pid_t watcher = fork();
  if (watcher != 0) _exit(watcher < 0 ? 1 : 0);
  Watch(argv, environment);
}

// False, with keldrune's own reason, when $DISPLAY names a display of this
// machine (":0", "unix:0.1") on which no X server listens: an emulator
// would only fail, and xterm run by root says no more than that it may
// not say why. Any other display is left to the emulator.
bool LocalDisplayAnswers(std::string* reason) {
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const char* display = getenv("DISPLAY");
  if ((wayland != nullptr && wayland[0] != '\0') || display == nullptr)
    return true;
  std::string text = display;
  if (text.compare(0, 5, "unix:") == 0) text.erase(0, 4);
  if (text.size() < 2 || text[0] != ':') return true;
  std::size_t digits = text.find_first_not_of("0123456789", 1);
  std::string number = text.substr(1, digits - 1);
  if (number.empty() || number.size() > 9 ||
      (digits != std::string::npos &&
       (text[digits] != '.' ||
        text.find_first_not_of("0123456789", digits + 1) != std::string::npos)))
    return true;
  std::string path = "/tmp/.X11-unix/X" + number;
  // The abstract name the X server listens on too, then the file.
  for (bool abstract : {true, false}) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.c_str(),
                path.size());
    // The abstract name's leading NUL, or the path's ending one.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                            path.size() + 1);
    sys::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return true;
    if (sys::RetryEintr([&] {
          return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), size);
        }) == 0)
      return true;
    if (errno != ECONNREFUSED && errno != ENOENT) return true;
  }
  *reason = std::string("no X server on display ") + display;
  return false;
}

std::string EmulatorEnded(const std::string& name, const Report& report) {
  std::string how = sys::HowItEnded(name, report.value);
  std::string said(report.last_line,
                   strnlen(report.last_line, sizeof report.last_line));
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

std::string DesktopName() {
  const char* x = getenv("DISPLAY");
  if (x != nullptr && x[0] != '\0') return std::string("display ") + x;
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return std::string("Wayland display ") + (wayland != nullptr ? wayland : "");
}

bool StartEmulator(const std::string& title, const std::string& helper,
                   const std::vector<std::string>& helper_arguments,
                   EmulatorStart* start, std::string* reason) {
  if (!LocalDisplayAnswers(reason)) return false;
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
  std::vector<std::string> arguments = {path, "-T", title, "-e", helper};
  arguments.insert(arguments.end(), helper_arguments.begin(),
                   helper_arguments.end());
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
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *reason = std::string("no pipe: ") + strerror(errno);
    return false;
  }
  sys::Fd word_reader(pipe_fds[0]);
  sys::Fd word(pipe_fds[1]);
  pid_t starter;
  {
    // No supervisor handler may run in the starter before it has reset
    // them; SIGCHLD stays held until the starter is reaped, as start-up
    // keeps it.
    sys::SignalsHeld held(sys::AllSignals());
    starter = fork();
    if (starter == 0)
      Start(report_writer.get(), word_reader.get(), argv.data(),
            environment.data());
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
  start->word = word.Release();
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
  if (start->word >= 0) {
    char word = give_up ? kGiveUp : kKeep;
    sys::WriteAll(start->word, &word, 1);
  }
  sys::CloseFd(&start->word);
  if (give_up && start->pidfd >= 0) sys::PidfdSendSignal(start->pidfd, SIGKILL);
  sys::CloseFd(&start->pidfd);
  sys::CloseFd(&start->report);
  sys::CloseFd(&start->report_writer);
}
