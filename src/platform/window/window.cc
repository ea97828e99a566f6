// The child's own window: when one is made, how it is opened, what the
// forked child takes from it, and how it is let go.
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
#include <string>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/window/handshake.h"
#include "platform/window/multiplexer.h"
#include "platform/window/protocol.h"

#ifndef KELDRUNE_WINDOW_HELPER
#define KELDRUNE_WINDOW_HELPER "../libexec/keldrune/keldrune-window"
#endif

namespace {

const char kHelperName[] = "keldrune-window";

// The parent's copy of the window's terminal, until the child has it.
int g_terminal = -1;
// The connection the helper holds its window open by. Taken and closed
// atomically, since WindowRelease may run in a signal handler that
// interrupts another WindowRelease.
int g_helper_connection = -1;
// The environment the child runs with in the window, or empty for the
// supervisor's own. Made before fork, so the child only switches to it.
std::vector<std::string> g_environment_text;
std::vector<char*> g_environment;

void ReleaseAtExit() { WindowRelease(); }

void CloseTerminal() { sys::CloseFd(&g_terminal); }

// Where keldrune-window is: installed under libexec beside the bin
// directory, or beside keldrune in the build tree.
std::string HelperPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string directory(self, static_cast<std::size_t>(n));
  directory.erase(directory.rfind('/') + 1);
  for (const std::string& path :
       {directory + KELDRUNE_WINDOW_HELPER, directory + kHelperName}) {
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// One line on standard error: the child then starts without a window.
void SayNoWindow(const char* multiplexer, const std::string& reason) {
  std::string line = std::string("keldrune: no ") + multiplexer +
                     " window for the program (" + reason +
                     "); it runs without one\n";
  sys::WriteAll(STDERR_FILENO, line.data(), line.size());
}

bool SameName(const char* entry, const std::string& variable) {
  std::size_t length = variable.find('=');
  return std::strncmp(entry, variable.c_str(), length + 1) == 0;
}

// The supervisor's environment with the window's own values of the
// variables that name the terminal.
void MakeEnvironment(const std::vector<std::string>& window_variables) {
  g_environment.clear();
  g_environment_text.clear();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const std::string& variable : window_variables)
      if (SameName(*entry, variable)) replaced = true;
    if (!replaced) g_environment_text.push_back(*entry);
  }
  for (const std::string& variable : window_variables)
    g_environment_text.push_back(variable);
  for (std::string& text : g_environment_text)
    g_environment.push_back(&text[0]);
  g_environment.push_back(nullptr);
}

// Whether this run wants a window. Inside no multiplexer, or told not to,
// nothing is said; inside another user's, the line says why not.
bool Wanted(Multiplexer* multiplexer) {
  const char* setting = getenv("KELDRUNE_WINDOW");
  if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
  if (!FindMultiplexer(multiplexer)) return false;
  bool forced = setting != nullptr && std::strcmp(setting, "1") == 0;
  // Output that goes elsewhere than the terminal keeps the child's with it.
  if (!forced && !(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))) return false;
  // Never a window on someone else's server: under sudo, say.
  struct stat status;
  if (multiplexer->socket.empty() ||
      stat(multiplexer->socket.c_str(), &status) != 0 ||
      !S_ISSOCK(status.st_mode)) {
    SayNoWindow(multiplexer->name, "its server's socket is not there");
    return false;
  }
  if (status.st_uid != geteuid()) {
    SayNoWindow(multiplexer->name, "its server belongs to another user");
    return false;
  }
  return true;
}

}  // namespace

bool WindowOpen(const char* title) {
  WindowRelease();  // a window of an earlier start in this process
  CloseTerminal();
  g_environment.clear();
  g_environment_text.clear();

  Multiplexer multiplexer;
  if (!Wanted(&multiplexer)) return false;
  std::string helper = HelperPath();
  if (helper.empty()) {
    SayNoWindow(multiplexer.name, std::string(kHelperName) + " is missing");
    return false;
  }

  WindowRendezvous rendezvous;
  std::string reason;
  pid_t window_pid = 0;
  int connection = -1;
  std::vector<std::string> variables;
  bool opened =
      RendezvousOpen(&rendezvous, &reason) &&
      OpenMultiplexerWindow(multiplexer, title != nullptr ? title : "", helper,
                            rendezvous.path, &window_pid, &reason) &&
      RendezvousMeet(&rendezvous, window_pid, &connection, &g_terminal,
                     &variables, &reason);
  RendezvousClose(&rendezvous);
  if (!opened) {
    SayNoWindow(multiplexer.name, reason);
    return false;
  }
  MakeEnvironment(variables);
  __atomic_store_n(&g_helper_connection, connection, __ATOMIC_SEQ_CST);
  return true;
}

bool WindowIsOpen() { return g_terminal >= 0; }

int WindowAttach() {
  int fd = g_terminal;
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

void WindowStarted() {
  CloseTerminal();
  // Registered after the tree's own exit hook, so it runs before it: the
  // helper must see its socket close before the tree is killed, or tmux
  // (before 3.6) may miss the helper's end and keep a dead pane.
  static bool exit_hook = false;
  if (!exit_hook &&
      __atomic_load_n(&g_helper_connection, __ATOMIC_SEQ_CST) >= 0 &&
      atexit(ReleaseAtExit) == 0)
    exit_hook = true;
}

void WindowRelease() {
  int fd = __atomic_exchange_n(&g_helper_connection, -1, __ATOMIC_SEQ_CST);
  if (fd < 0) return;
  sys::ErrnoKeeper keep;
  close(fd);
}
