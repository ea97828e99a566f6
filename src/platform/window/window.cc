// The child's own terminal: which kind it gets, how each is opened, what
// the forked child takes from it, and how it is let go.
#include "platform/window/window.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/sys/text.h"
#include "platform/window/choice.h"
#include "platform/window/console.h"
#include "platform/window/desktop.h"
#include "platform/window/detached.h"
#include "platform/window/handover.h"
#include "platform/window/multiplexer.h"
#include "platform/window/protocol.h"
#include "platform/window/release.h"

#ifndef KELDRUNE_WINDOW_HELPER
#define KELDRUNE_WINDOW_HELPER "../libexec/keldrune/keldrune-window"
#endif

namespace {

const char kHelperName[] = "keldrune-window";

// The parent's copy of the window's terminal, until the child has it.
int g_child_terminal = -1;
// The environment the child runs with in the window, or empty for the
// supervisor's own. Made before fork, so the child only switches to it.
std::vector<std::string> g_environment_text;
std::vector<char*> g_environment;
// The line that says where the program runs, said once the watch first
// waits: a run that ends before then would name a terminal that is gone
// before the user could look. Pending until said or let go; the release,
// which a signal handler may run, only clears the mark.
std::string g_where;
int g_where_pending = 0;

void ReleaseAtExit() { WindowRelease(); }

void CloseChildTerminal() { sys::CloseFd(&g_child_terminal); }

// Where keldrune-window is: installed under libexec beside the bin
// directory, or beside keldrune in the build tree. The supervisor's own
// path comes from /proc; without it *reason says so.
std::string HelperPath(std::string* reason) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *reason = access("/proc/self", F_OK) != 0
                  ? "/proc is not mounted"
                  : std::string("keldrune's own path cannot be read: ") +
                        strerror(errno);
    return "";
  }
  std::string directory(self, static_cast<std::size_t>(n));
  directory.erase(directory.rfind('/') + 1);
  for (const std::string& path :
       {directory + KELDRUNE_WINDOW_HELPER, directory + kHelperName}) {
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  *reason = std::string(kHelperName) + " is missing";
  return "";
}

// The value of `name` among the window's "NAME=value" texts, or "".
std::string WindowValue(const std::vector<std::string>& variables,
                        const std::string& name) {
  for (const std::string& variable : variables)
    if (variable.compare(0, name.size() + 1, name + "=") == 0)
      return variable.substr(name.size() + 1);
  return "";
}

// A word for the shell, in single quotes, whatever it holds.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The supervisor's environment with the window's own values of the
// variables that name the terminal. On a terminal outside the multiplexer
// keldrune may run in, that multiplexer's variables go too: they would
// name a window the child is not in.
void MakeEnvironment(const std::vector<std::string>& window_variables,
                     bool outside_multiplexer) {
  std::vector<std::string> replaced;
  for (const std::string& variable : window_variables)
    replaced.push_back(variable.substr(0, variable.find('=')));
  if (outside_multiplexer) {
    std::vector<std::string> multiplexer = MultiplexerVariables();
    replaced.insert(replaced.end(), multiplexer.begin(), multiplexer.end());
  }
  g_environment_text = sys::EnvironmentWithout(replaced);
  g_environment_text.insert(g_environment_text.end(), window_variables.begin(),
                            window_variables.end());
  g_environment = sys::Pointers(&g_environment_text);
}

// Never a window on someone else's server: under sudo, say.
bool Usable(const Multiplexer& multiplexer, std::string* reason) {
  struct stat status;
  if (multiplexer.socket.empty() ||
      stat(multiplexer.socket.c_str(), &status) != 0 ||
      !S_ISSOCK(status.st_mode)) {
    *reason = "its server's socket is not there";
    return false;
  }
  if (status.st_uid != geteuid()) {
    *reason = "its server belongs to another user";
    return false;
  }
  return true;
}

// Opens a window through keldrune-window: `open(arguments, &pid,
// &ended_fd, &reason)` has tmux, screen or the emulator start the helper
// with the hand-over's key and socket, then takes the terminal the helper hands
// over there. `helper` is empty when it cannot be found, and `helper_reason`
// says why.
template <typename Open>
bool OpenWithHandover(const std::string& helper,
                      const std::string& helper_reason, Open open,
                      std::vector<std::string>* variables,
                      std::string* reason) {
  if (helper.empty()) {
    *reason = helper_reason;
    return false;
  }
  Handover handover;
  pid_t window_pid = 0;
  int ended_fd = -1;
  int connection = -1;
  bool opened =
      HandoverOpen(&handover, reason) &&
      open(HelperArguments(handover), &window_pid, &ended_fd, reason) &&
      HandoverMeet(&handover, window_pid, &connection, &g_child_terminal,
                   variables, reason, ended_fd);
  HandoverClose(&handover);
  if (!opened) {
    ReleaseWindow();  // a window that was made goes by its identity
    return false;
  }
  ReleaseHoldConnection(connection);
  return true;
}

// On success *emulator is the emulator's name, as the user or the lookup
// named it.
bool OpenDesktopWindow(const std::string& title, const std::string& helper,
                       const std::string& helper_reason,
                       std::vector<std::string>* variables,
                       std::string* emulator, std::string* reason) {
  EmulatorStart start;
  bool opened = OpenWithHandover(
      helper, helper_reason,
      [&](const std::vector<std::string>& arguments, pid_t*, int* ended_fd,
          std::string* why) {
        if (!StartEmulator(title, helper, arguments, &start, why)) return false;
        *ended_fd = start.report;
        return true;
      },
      variables, reason);
  if (!opened) {
    std::string failure = EmulatorFailure(start);
    if (!failure.empty()) *reason = failure;
  }
  EmulatorDone(&start, !opened);
  *emulator = start.name;
  return opened;
}

// The kinds in the order chosen, the first that can be had winning. Each
// that cannot adds why to *reasons; one that does not apply here says so
// in a few words.
bool OpenKind(WindowKind kind, const std::string& title,
              const std::string& helper, const std::string& helper_reason,
              bool* tmux_tried, std::vector<std::string>* reasons) {
  std::string reason;
  std::vector<std::string> variables;
  switch (kind) {
    case WindowKind::kMultiplexer: {
      Multiplexer multiplexer;
      if (!FindMultiplexer(&multiplexer)) {
        reasons->push_back("not inside tmux or screen");
        return false;
      }
      std::string prefix = std::string(multiplexer.name) + " window: ";
      if (!Usable(multiplexer, &reason)) {
        reasons->push_back(prefix + reason);
        return false;
      }
      // A session of the same user's tmux would fail the same way.
      if (multiplexer.kind == MultiplexerKind::kTmux) *tmux_tried = true;
      auto open = [&](const std::vector<std::string>& arguments, pid_t* pid,
                      int*, std::string* why) {
        return OpenMultiplexerWindow(multiplexer, title, helper, arguments, pid,
                                     why);
      };
      if (!OpenWithHandover(helper, helper_reason, open, &variables, &reason)) {
        reasons->push_back(prefix + reason);
        return false;
      }
      // screen tells the window's number only to the helper in it.
      if (multiplexer.kind == MultiplexerKind::kScreen) {
        std::string number = WindowValue(variables, "WINDOW");
        if (PrepareWindowClose(multiplexer, number))
          KeepScreenTitle(multiplexer, number);
      }
      MakeEnvironment(variables, false);
      return true;
    }
    case WindowKind::kConsole: {
      if (OwnConsole() == 0) {
        reasons->push_back("not on a virtual console");
        return false;
      }
      int number = 0;
      if (!ConsoleOpen(&g_child_terminal, &number, &reason)) {
        reasons->push_back("virtual console: " + reason);
        return false;
      }
      MakeEnvironment({"TERM=linux"}, true);
      g_where = "keldrune: the program runs on virtual console " +
                std::to_string(number) + " (" + ConsoleKey(number) + ")\n";
      return true;
    }
    case WindowKind::kDesktop: {
      if (!HaveDesktop()) {
        reasons->push_back("no desktop");
        return false;
      }
      std::string emulator;
      if (!OpenDesktopWindow(title, helper, helper_reason, &variables,
                             &emulator, &reason)) {
        reasons->push_back("desktop window: " + reason);
        return false;
      }
      MakeEnvironment(variables, true);
      g_where = "keldrune: the program runs in a terminal window on " +
                DesktopName() + " (" + emulator + ")\n";
      return true;
    }
    case WindowKind::kDetached: {
      if (*tmux_tried) return false;
      TmuxSession session;
      auto open = [&](const std::vector<std::string>& arguments, pid_t* pid,
                      int*, std::string* why) {
        if (!OpenTmuxSession(title, helper, arguments, &session, why))
          return false;
        *pid = session.pane_pid;
        return true;
      };
      if (!OpenWithHandover(helper, helper_reason, open, &variables, &reason)) {
        reasons->push_back("tmux session: " + reason);
        return false;
      }
      // Closed by its window's identity, on the server that made it.
      Multiplexer server;
      server.session = session.socket;
      PrepareWindowClose(server, session.window_id);
      MakeEnvironment(variables, true);
      // The command as it works when pasted: tmux too ends a command at
      // a ';' that ends an argument.
      g_where = "keldrune: the program runs in tmux session " +
                Quoted(session.name) + ": tmux attach -t " +
                Quoted(TmuxArgument(session.name)) + "\n";
      return true;
    }
  }
  return false;
}

}  // namespace

bool WindowOpen(const char* title) {
  WindowRelease();  // a window of an earlier start in this process
  CloseChildTerminal();
  g_environment.clear();
  g_environment_text.clear();
  __atomic_store_n(&g_where_pending, 0, __ATOMIC_SEQ_CST);
  g_where.clear();

  WindowChoice choice = ParseWindowChoice(getenv("KELDRUNE_WINDOW"));
  for (const std::string& word : choice.unknown)
    sys::Say(
        "keldrune: KELDRUNE_WINDOW: " + Quoted(word) +
        " is not 0, 1 or a kind (multiplexer, console, desktop, detached); "
        "it is ignored\n");
  if (choice.never) return false;
  // Output that goes elsewhere than the terminal keeps the child's with it.
  if (!choice.forced && !(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)))
    return false;

  std::string helper_reason;
  std::string helper = HelperPath(&helper_reason);
  std::vector<std::string> reasons;
  bool tmux_tried = false;
  for (WindowKind kind : choice.kinds) {
    if (OpenKind(kind, title != nullptr ? title : "", helper, helper_reason,
                 &tmux_tried, &reasons)) {
      // Registered before the tree is prepared, so that at exit it runs
      // after the tree's own hook: the program keeps its window while its
      // tree ends.
      static bool exit_hook = false;
      if (!exit_hook && atexit(ReleaseAtExit) == 0) exit_hook = true;
      __atomic_store_n(&g_where_pending, g_where.empty() ? 0 : 1,
                       __ATOMIC_SEQ_CST);
      return true;
    }
  }
  if (!reasons.empty()) {
    std::string why;
    for (const std::string& reason : reasons)
      why += (why.empty() ? "" : "; ") + reason;
    sys::Say("keldrune: no terminal of its own for the program (" + why +
             "); it runs without one\n");
  }
  return false;
}

bool WindowIsOpen() { return g_child_terminal >= 0; }

dev_t WindowTerminal() {
  struct stat status;
  if (g_child_terminal < 0 || fstat(g_child_terminal, &status) != 0 ||
      !S_ISCHR(status.st_mode))
    return 0;
  return status.st_rdev;
}

int WindowAttach() {
  int fd = g_child_terminal;
  if (fd < 0) return EBADF;
  // Its own terminal, with the child's group in the foreground, so it reads
  // keys and gets the window's size changes. A terminal that some session
  // still holds is used all the same, only without job control.
  ioctl(fd, TIOCSCTTY, 0);
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    int rc = target == fd ? fcntl(fd, F_SETFD, 0)
                          : sys::RetryEintr([&] { return dup2(fd, target); });
    if (rc < 0) return errno;
  }
  if (!g_environment.empty()) environ = g_environment.data();
  return 0;
}

void WindowStarted() { CloseChildTerminal(); }

void WindowAnnounce() {
  if (__atomic_exchange_n(&g_where_pending, 0, __ATOMIC_SEQ_CST) != 0)
    sys::Say(g_where);
}

void WindowChildEnded(int wait_status) {
  ReleaseProgramEnded(wait_status);
  // On a virtual console keldrune writes the line itself.
  char line[128];
  ConsoleWrite(line, WindowEndLine(wait_status, line, sizeof line));
}

int WindowGuardDescriptors(int* keep, int capacity) {
  CloseChildTerminal();
  int count = 0;
  int connection = ReleaseHeldConnection();
  if (connection >= 0 && count < capacity) keep[count++] = connection;
  return count + ConsoleKeepForRelease(keep + count, capacity - count);
}

void WindowRelease() {
  // A window let go is nowhere to look for.
  __atomic_store_n(&g_where_pending, 0, __ATOMIC_SEQ_CST);
  ReleaseWindow();
  ConsoleRelease();
}
