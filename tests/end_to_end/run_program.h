// Running the built program as a user does: on a pseudo-terminal or with
// standard output on a pipe, reading what it prints with deadlines.
#ifndef KELDRUNE_TESTS_END_TO_END_RUN_PROGRAM_H_
#define KELDRUNE_TESTS_END_TO_END_RUN_PROGRAM_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_state.h"

// The built programs: keldrune, and the helper it runs in a window; and
// the tests' program that saves its work on one signal only.
inline const std::string kProgram = KELDRUNE_PATH;
inline const std::string kWindowHelper = WINDOW_HELPER_PATH;
inline const std::string kSaver = SAVER_PATH;

// The program runs without a terminal of its own in these tests: it must
// open nothing on the tester's desktop, console or tmux server. The tests
// of those terminals give it an environment of their own.
inline const bool kNoTerminalOfItsOwn = setenv("KELDRUNE_WINDOW", "0", 1) == 0;

inline int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// How the program is started.
enum class Mode {
  kTerminal,    // on a pseudo-terminal, in its foreground
  kBackground,  // on a pseudo-terminal, in a background process group
  kJob,         // on a pseudo-terminal, a foreground job that Ctrl-Z stops
  kPipe,        // no terminal at all; standard output on a pipe
};

// What the test sets up in the program's process just before exec: signal
// dispositions, a signal mask, limits, as a launcher would.
using BeforeExec = void (*)();

// One run of the program. The destructor kills and reaps whatever is left.
class ProgramRun {
 public:
  ProgramRun(Mode mode, const std::vector<std::string>& args,
             BeforeExec before_exec = nullptr)
      : mode_(mode) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (mode == Mode::kPipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the run: " << std::strerror(errno);
        return;
      }
      pid_ = fork();
      if (pid_ == 0) {
        setsid();  // no controlling terminal
        dup2(fds[1], 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        if (before_exec != nullptr) before_exec();
        execv(argv[0], argv.data());
        _exit(126);
      }
      close(fds[1]);
      out_ = fds[0];
      if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
      return;
    }
    // The terminal's modes are read before the child exists: once it runs,
    // the program may have taken the terminal already.
    struct winsize size = {24, 80, 0, 0};
    int terminal = -1;
    if (openpty(&out_, &terminal, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    fcntl(out_, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    tcgetattr(out_, &initial_modes_);
    pid_ = fork();
    if (pid_ == 0) {
      if (login_tty(terminal) != 0) _exit(125);
      if (before_exec != nullptr) before_exec();
      if (mode == Mode::kBackground) ExecAsJob(argv.data(), false);
      if (mode == Mode::kJob) ExecAsJob(argv.data(), true);
      execv(argv[0], argv.data());
      _exit(126);
    }
    close(terminal);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  ~ProgramRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until `needle` has arrived or `timeout_ms` has passed.
  bool ReadUntil(const std::string& needle, int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    while (output_.find(needle) == std::string::npos) {
      int64_t left = deadline - NowMs();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) break;
    }
    return output_.find(needle) != std::string::npos;
  }

  // Reads for `ms` milliseconds; true when nothing arrived.
  bool QuietFor(int ms) {
    size_t before = output_.size();
    int64_t deadline = NowMs() + ms;
    for (int64_t left; (left = deadline - NowMs()) > 0;)
      if (!ReadSome(static_cast<int>(left))) break;
    return output_.size() == before;
  }

  void Type(const std::string& keys) {
    if (write(out_, keys.data(), keys.size()) < 0)
      ADD_FAILURE() << "typing at the terminal: " << std::strerror(errno);
  }

  // Waits for the program to end, reading its output meanwhile. Returns the
  // wait status, or -1 when it is still running after `timeout_ms`.
  int Wait(int timeout_ms) { return WaitReading(timeout_ms, true); }

  // The same without reading its output, so that what it writes to a
  // terminal fills it.
  int WaitWithoutReading(int timeout_ms) {
    return WaitReading(timeout_ms, false);
  }

  // Sends `signal` to the program while it runs; nothing once it has been
  // reaped, so a program that ended early never makes it kill(-1, ...).
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

  // A job stopped by Ctrl-Z (Mode::kJob) is continued in the foreground, as
  // a shell's `fg` does.
  void Continue() {
    if (pid_ > 0) kill(pid_, SIGUSR1);
  }

  // Closes the terminal's master side: the program's terminal hangs up.
  void HangUp() {
    close(out_);
    out_ = -1;
  }

  // Waits until the program has taken the terminal (canonical mode off);
  // false when that has not happened within `timeout_ms`.
  bool WaitForKeyboard(int timeout_ms) const {
    int64_t deadline = NowMs() + timeout_ms;
    while ((Modes().c_lflag & ICANON) != 0) {
      if (NowMs() >= deadline) return false;
      usleep(20000);
    }
    return true;
  }

  // Waits until keldrune sleeps in its watch; false when it has not within
  // `timeout_ms`. Call it once the program keldrune starts has been seen to
  // run: from then on keldrune's first sleep is the watch's, for until the
  // watch it sleeps only while it waits for the program to start. An ending
  // signal that comes before the start is over is one of another kind.
  bool AwaitWatching(int timeout_ms) const {
    return AwaitSleeping(pid_, timeout_ms);
  }

  // Waits until the program has started a process of its own; false when
  // it has not within `timeout_ms`.
  bool AwaitChild(int timeout_ms) const {
    std::string children = "/proc/" + std::to_string(pid_) + "/task/" +
                           std::to_string(pid_) + "/children";
    int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      pid_t child = 0;
      std::ifstream(children) >> child;
      if (child > 0) return true;
      if (NowMs() >= deadline) return false;
      usleep(10000);
    }
  }

  // Waits until the program has read every key typed at its terminal;
  // false when some are still unread after `timeout_ms`.
  bool AwaitRead(int timeout_ms) const {
    int terminal = open(ptsname(out_), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return false;
    int64_t deadline = NowMs() + timeout_ms;
    int unread = 0;
    while (ioctl(terminal, TIOCINQ, &unread) == 0 && unread > 0 &&
           NowMs() < deadline)
      usleep(10000);
    close(terminal);
    return unread == 0;
  }

  // The terminal's modes now, read from the master side.
  termios Modes() const {
    termios t = {};
    tcgetattr(out_, &t);
    return t;
  }
  const termios& InitialModes() const { return initial_modes_; }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  // The pty child is the session leader, as a shell is; the program runs as
  // a job in a process group of its own, in the background or given the
  // terminal's foreground. The leader passes the program's end on as its exit
  // code: the status, 128 + a signal, or 255 when a background job was
  // stopped. A foreground job that stops is continued in the foreground when
  // the leader gets SIGUSR1.
  [[noreturn]] static void ExecAsJob(char* argv[], bool foreground) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    signal(SIGTTOU, SIG_IGN);  // hands the terminal over from behind
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      // Here too, so the program finds itself in the foreground at once.
      if (foreground) tcsetpgrp(0, getpgrp());
      signal(SIGTTOU, SIG_DFL);
      sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
      execv(argv[0], argv);
      _exit(126);
    }
    setpgid(job, job);
    if (foreground) tcsetpgrp(0, job);
    for (;;) {
      int status;
      while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
      }
      if (WIFSTOPPED(status)) {
        if (!foreground) {
          kill(job, SIGKILL);
          _exit(255);
        }
        int signal_number;
        sigwait(&usr1, &signal_number);
        tcsetpgrp(0, job);
        kill(-job, SIGCONT);
        continue;
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }

  int WaitReading(int timeout_ms, bool read) {
    if (pid_ <= 0) return -1;  // never started, or already reaped
    int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      int status;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (read && ReadSome(50)) {
        }
        return status;
      }
      if (NowMs() >= deadline) return -1;
      if (!read || !ReadSome(20)) usleep(20000);
    }
  }

  bool ReadSome(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  Mode mode_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  termios initial_modes_ = {};
};

// `command` with its standard error joined to its standard output, where a
// run in Mode::kPipe reads it, so that a failure can show what was said.
inline std::vector<std::string> WithErrors(
    const std::vector<std::string>& command) {
  std::vector<std::string> joined = {"/bin/sh", "-c", "exec 2>&1; exec \"$@\"",
                                     "sh"};
  joined.insert(joined.end(), command.begin(), command.end());
  return joined;
}

// How many of the descriptors of process `pid` are open on `path`.
inline int DescriptorsOn(pid_t pid, const std::string& path) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  if (DIR* d = opendir(fds.c_str())) {
    while (const dirent* entry = readdir(d)) {
      char target[4096];
      ssize_t n = readlinkat(dirfd(d), entry->d_name, target, sizeof target);
      if (n > 0 && path.compare(0, std::string::npos, target,
                                static_cast<size_t>(n)) == 0)
        ++count;
    }
    closedir(d);
  }
  return count;
}

#endif  // KELDRUNE_TESTS_END_TO_END_RUN_PROGRAM_H_
