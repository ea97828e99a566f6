// tmux and GNU screen as programs: the supervisor runs their client with
// standard input from /dev/null, reads what it prints through a pipe, and
// never waits on it for more than a few seconds. The client that closes a
// window at the end is made ready before it may be needed, and run with
// async-signal-safe calls only.
#include "platform/window/multiplexer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/sys.h"
#include "platform/sys/text.h"
#include "platform/window/protocol.h"
#include "platform/window/release.h"

namespace {

// How long the multiplexer's client may take to answer.
const int kAnswerMs = 5000;
// What is kept of its output: a pane pid, or the first words of an error.
const std::size_t kMaxOutput = 4096;
// How far up the parents the nesting of two multiplexers is looked for.
const int kMaxAncestors = 64;
// How long the client that closes the window may take, at the end of the
// run: a server that hangs must not hold the supervisor's end for long.
const int kCloseMs = 2000;

// The client that closes the window by its identity, made ready when the
// identity is known: its program found on PATH, its arguments in place.
struct PreparedClose {
  char program[PATH_MAX];
  char text[1024];  // the arguments, each ended by a NUL
  char* argv[16];   // into text, ended by a null pointer
  bool only_while_held;
};
PreparedClose g_close;
// Set once g_close is whole; taken by the one CloseMultiplexerWindow.
int g_close_ready = 0;

// For a check at compile time: the two texts are the same.
constexpr bool SameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}

// The pid that `text` is, or 0 when it is none.
pid_t PidIn(const std::string& text) {
  pid_t pid = 0;
  return sys::ParsePid(text.data(), text.size(), &pid) ? pid : 0;
}

// With both $TMUX and $STY set, true when the tmux server is the nearer
// ancestor, so tmux is the inner multiplexer.
bool TmuxIsInner(pid_t tmux_pid, pid_t screen_pid) {
  sys::Fd proc(sys::OpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY));
  pid_t pid = getppid();
  for (int i = 0; i < kMaxAncestors && pid > 1; ++i) {
    if (pid == tmux_pid) return true;
    if (pid == screen_pid) return false;
    sys::ProcessStat stat;
    pid = sys::ReadProcessStat(proc.get(), pid, &stat) ? stat.ppid : 0;
  }
  return true;
}

std::string Field(const std::string& text, char separator, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = text.find(separator, start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return text.substr(start, text.find(separator, start) - start);
}

// screen's socket: in $SCREENDIR, or in the user's S-NAME directory under
// /run/screen. The directory is found by its owner rather than by the user
// name, which a statically linked program cannot look up reliably.
std::string ScreenSocket(const std::string& session) {
  const char* directory = getenv("SCREENDIR");
  if (directory != nullptr && directory[0] != '\0')
    return std::string(directory) + "/" + session;
  const char kRunDirectory[] = "/run/screen";
  DIR* run = opendir(kRunDirectory);
  if (run == nullptr) return "";
  std::string found;
  while (const dirent* entry = readdir(run)) {
    if (std::strncmp(entry->d_name, "S-", 2) != 0) continue;
    std::string candidate = std::string(kRunDirectory) + "/" + entry->d_name;
    struct stat status;
    if (stat(candidate.c_str(), &status) != 0 || status.st_uid != geteuid())
      continue;
    candidate += "/" + session;
    if (lstat(candidate.c_str(), &status) == 0) {
      found = candidate;
      break;
    }
  }
  closedir(run);
  return found;
}

// screen expands $VARIABLES, backslash and ^ escapes on its command line;
// escaped so, a text arrives as it is.
std::string ScreenArgument(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '$' || c == '^') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Starts `argv` from PATH with standard input from /dev/null, and its
// output and errors into a pipe whose reading end *output gets. On failure
// *reason says why.
bool SpawnClient(const std::vector<std::string>& argv, char* const* environment,
                 pid_t* pid, sys::Fd* output, std::string* reason) {
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers = sys::Pointers(&copy);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
    *reason = std::string("no pipe: ") + strerror(errno);
    return false;
  }
  sys::Fd read_end(pipe_fds[0]);
  sys::Fd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // A client may start the tmux server, which outlives the run: it holds
  // no descriptor the supervisor was given (a caller's pipe, whose reader
  // would wait for its end for good).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The client gets none of the supervisor's ignored signals or mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int spawn_error =
      posix_spawnp(pid, pointers[0], &actions, &attributes, pointers.data(),
                   environment != nullptr ? environment : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    *reason = spawn_error == ENOENT
                  ? argv[0] + " is not on the PATH"
                  : argv[0] + " cannot be run: " + strerror(spawn_error);
    return false;
  }
  *output = std::move(read_end);
  return true;
}

// Reads what the client prints into *output, keeping the first kMaxOutput
// bytes or so. True at end of file, when the client is done; false when
// the deadline came first.
bool ReadToDeadline(int fd, int64_t deadline, std::string* output) {
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (sys::PollUntil(&p, 1, deadline) <= 0) return false;
    char buffer[512];
    ssize_t n =
        sys::RetryEintr([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) return true;
    if (output->size() < kMaxOutput)
      output->append(buffer, static_cast<std::size_t>(n));
  }
}

// Why a client that printed `output` failed, in a few words: its first
// line, or else how it ended.
std::string FailureReason(const std::string& name, const std::string& output,
                          int status) {
  std::string first_line = output.substr(0, output.find('\n'));
  if (!first_line.empty()) return name + ": " + first_line;
  return sys::HowItEnded(name, status);
}

bool OpenTmuxWindow(const Multiplexer& tmux, const std::string& title,
                    const std::string& helper, const std::string& argument,
                    pid_t* window_pid, std::string* reason) {
  // No -t: tmux finds the supervisor's session from its $TMUX_PANE.
  std::string output;
  if (!RunClient({tmux.name, "-S", tmux.session, "new-window", "-d", "-n",
                  TmuxWindowName(title), "-P", "-F", "#{window_id} #{pane_pid}",
                  "--", TmuxArgument(helper), TmuxArgument(argument)},
                 &output, reason))
    return false;
  // "@N PID": the window's id, which the server never gives another window,
  // and its process.
  std::string line = output.substr(0, output.find('\n'));
  std::size_t space = line.find(' ');
  std::string window_id = line.substr(0, space);
  pid_t pid = space == std::string::npos ? 0 : PidIn(line.substr(space + 1));
  // From here on the window goes with the run, even before the helper calls.
  if (pid == 0 || !PrepareWindowClose(tmux, window_id)) {
    *reason = "tmux did not name the window";
    return false;
  }
  *window_pid = pid;
  return true;
}

bool OpenScreenWindow(const Multiplexer& screen, const std::string& title,
                      const std::string& helper, const std::string& argument,
                      pid_t* window_pid, std::string* reason) {
  std::string output;
  if (!RunClient({screen.name, "-S", screen.session, "-X", "screen", "-t",
                  ScreenArgument(title), ScreenArgument(helper),
                  ScreenArgument(argument)},
                 &output, reason))
    return false;
  // screen shows a new window at once; the supervisor's own comes back to
  // the front.
  const char* own = getenv("WINDOW");
  int number;
  if (own != nullptr && sys::ParseNumber(own, std::strlen(own), &number)) {
    std::string ignored;
    RunClient({screen.name, "-S", screen.session, "-X", "select", own}, &output,
              &ignored);
  }
  *window_pid = 0;  // screen does not tell it
  return true;
}

// Runs the prepared client in a child made by _Fork, which takes no lock
// of the C library's, and waits for it a moment at most.
void RunPreparedClose() {
  pid_t pid = _Fork();
  if (pid < 0) return;
  if (pid == 0) {
    sys::DefaultSignals();
    sys::NullStandardStreams();
    sys::CloseFrom(STDERR_FILENO + 1);
    execve(g_close.program, g_close.argv, environ);
    _exit(127);
  }
  int status;
  if (!sys::ReapUntil(pid, sys::NowMs() + kCloseMs, &status)) {
    kill(pid, SIGKILL);
    sys::RetryEintr([&] { return waitpid(pid, &status, 0); });
  }
}

}  // namespace

// An argument that ends in ';' ends a tmux command; "\;" is a plain ';'.
std::string TmuxArgument(const std::string& text) {
  if (text.empty() || text.back() != ';') return text;
  return text.substr(0, text.size() - 1) + "\\;";
}

std::string TmuxWindowName(const std::string& title) {
  std::string name;
  for (char c : title) {
    name += c;
    if (c == '#') name += '#';
  }
  return TmuxArgument(name);
}

bool RunClient(const std::vector<std::string>& argv, std::string* output,
               std::string* reason, char* const* environment) {
  output->clear();
  // SIGCHLD held, as start-up keeps it: a caller's own handler that reaped
  // would take the client from the waitpid.
  sys::SignalsHeld held(sys::OneSignal(SIGCHLD));

  pid_t pid = -1;
  sys::Fd client_output;
  {
    // A signal that ends the run from the spawn on ends the client too: it
    // waits until the client is known to the release.
    sys::SignalsHeld spawning(sys::AllSignals());
    if (!SpawnClient(argv, environment, &pid, &client_output, reason))
      return false;
    ReleaseTrackClient(pid);
  }
  const int64_t deadline = sys::NowMs() + kAnswerMs;
  bool answered = ReadToDeadline(client_output.get(), deadline, output);
  client_output.Reset();
  ReleaseForgetClient();
  int status = 0;
  if (!answered || !sys::ReapUntil(pid, deadline, &status)) {
    kill(pid, SIGKILL);
    sys::RetryEintr([&] { return waitpid(pid, &status, 0); });
    *reason = argv[0] + " did not answer within " +
              std::to_string(kAnswerMs / 1000) + " s";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *reason = FailureReason(argv[0], *output, status);
  return false;
}

std::vector<std::string> MultiplexerVariables() {
  static_assert(SameText(kWindowVariables[0], "TERM"),
                "TERM first, then the multiplexer's own");
  return {std::begin(kWindowVariables) + 1, std::end(kWindowVariables)};
}

std::vector<std::string> MultiplexerFreeEnvironment() {
  return sys::EnvironmentWithout(MultiplexerVariables());
}

bool PrepareWindowClose(const Multiplexer& multiplexer,
                        const std::string& identity) {
  __atomic_store_n(&g_close_ready, 0, __ATOMIC_SEQ_CST);
  // Digits, after tmux's '@': anything else could name another window.
  bool tmux = multiplexer.kind == MultiplexerKind::kTmux;
  std::string digits = tmux && !identity.empty() && identity[0] == '@'
                           ? identity.substr(1)
                           : identity;
  int number;
  if ((tmux && identity[0] != '@') ||
      !sys::ParseNumber(digits.data(), digits.size(), &number))
    return false;
  std::vector<std::string> argv = {multiplexer.name};
  // Without a socket of its own the default server is meant.
  if (!multiplexer.session.empty())
    argv.insert(argv.end(), {"-S", multiplexer.session});
  if (tmux)
    argv.insert(argv.end(), {"kill-window", "-t", identity});
  else
    argv.insert(argv.end(), {"-p", identity, "-X", "kill"});
  std::string program;
  if (!sys::FindOnPath(multiplexer.name, &program) ||
      program.size() >= sizeof g_close.program ||
      argv.size() >= sizeof g_close.argv / sizeof g_close.argv[0])
    return false;
  std::memcpy(g_close.program, program.c_str(), program.size() + 1);
  std::size_t at = 0;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (at + argv[i].size() + 1 > sizeof g_close.text) return false;
    std::memcpy(g_close.text + at, argv[i].c_str(), argv[i].size() + 1);
    g_close.argv[i] = g_close.text + at;
    at += argv[i].size() + 1;
  }
  g_close.argv[argv.size()] = nullptr;
  // screen numbers its windows from the lowest free number: once the
  // helper is gone, the number may already be a new window's.
  g_close.only_while_held = !tmux;
  __atomic_store_n(&g_close_ready, 1, __ATOMIC_SEQ_CST);
  return true;
}

void CloseMultiplexerWindow(bool helper_holds) {
  if (__atomic_exchange_n(&g_close_ready, 0, __ATOMIC_SEQ_CST) == 0) return;
  if (g_close.only_while_held && !helper_holds) return;
  RunPreparedClose();
}

bool FindMultiplexer(Multiplexer* multiplexer) {
  const char* tmux = getenv("TMUX");
  const char* sty = getenv("STY");
  bool in_tmux = tmux != nullptr && tmux[0] != '\0';
  bool in_screen = sty != nullptr && sty[0] != '\0';
  if (in_tmux && in_screen)
    in_screen =
        !TmuxIsInner(PidIn(Field(tmux, ',', 1)), PidIn(Field(sty, '.', 0)));
  if (in_screen) {
    multiplexer->kind = MultiplexerKind::kScreen;
    multiplexer->name = "screen";
    multiplexer->session = sty;
    multiplexer->socket = ScreenSocket(sty);
    return true;
  }
  if (in_tmux) {
    multiplexer->kind = MultiplexerKind::kTmux;
    multiplexer->name = "tmux";
    multiplexer->session = Field(tmux, ',', 0);
    multiplexer->socket = multiplexer->session;
    return true;
  }
  return false;
}

bool OpenMultiplexerWindow(const Multiplexer& multiplexer,
                           const std::string& title, const std::string& helper,
                           const std::string& argument, pid_t* window_pid,
                           std::string* reason) {
  *window_pid = 0;
  if (multiplexer.kind == MultiplexerKind::kTmux)
    return OpenTmuxWindow(multiplexer, title, helper, argument, window_pid,
                          reason);
  return OpenScreenWindow(multiplexer, title, helper, argument, window_pid,
                          reason);
}
