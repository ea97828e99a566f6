// The child's own terminal as a user meets it, one place for each kind: a
// window of the tmux or GNU screen that keldrune runs in, a free virtual
// console, a terminal emulator's window on a desktop, a detached session of
// the user's own tmux server. A place starts keldrune where its kind can be
// had, finds the window keldrune makes there, types into it and reads it.
// Each place starts what it uses (a private tmux or screen server, Xvfb on
// a display of its own, a virtual console it opens itself) and ends it by
// its own handle.
#ifndef KELDRUNE_TESTS_END_TO_END_PLACES_H_
#define KELDRUNE_TESTS_END_TO_END_PLACES_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end/consoles.h"
#include "end_to_end/desktop.h"
#include "end_to_end/files.h"
#include "end_to_end/followed.h"
#include "end_to_end/multiplexers.h"
#include "end_to_end/other_user.h"
#include "end_to_end/run_program.h"
#include "texts.h"

// The tests run the program on terminals of their own: a tmux or screen
// that the tests themselves run inside must not get their windows.
inline const bool kOutsideAnyMultiplexer = [] {
  for (const char* name : {"TMUX", "TMUX_PANE", "STY", "WINDOW"})
    unsetenv(name);
  return true;
}();

// How long a window may take to show, and to go once the run has ended:
// each is made or closed by another program (tmux, screen, an emulator)
// that a busy machine keeps waiting too.
const int kWindowMs = 30000;

// An allowance meant to run out once the test has looked at the window:
// long enough for a busy machine to show it and the test to look, each
// look a client of tmux, screen or the desktop.
const int kWindowSlices = 8;
const char kWindowAllowance[] = "-s8";

inline std::string Trim(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The child the tests run in its own terminal: writes the TERM it was
// given, what it is told of the multiplexer it runs in, and what its
// standard input is; reads a line typed into its window when READ_KEY is
// set; then leaves three processes that try to escape: a background
// grandchild, a double-forked daemon in a session of its own, and a plain
// one. Their pids go to "pids".
inline std::string ChildScript(const RunDirectory& dir) {
  return "PATH=/usr/bin:/bin\n"
         "cd " +
         Quote(dir / "") +
         "\n"
         "echo \"$TERM\" >term\n"
         "echo \"$TMUX_PANE $WINDOW\" >pane\n"
         "echo \"${TMUX%%,*}\" >server\n"
         // Last, for the tests wait for it and then read the others.
         "readlink /proc/self/fd/0 >stdin.part; mv stdin.part stdin\n"
         "[ -n \"$READ_KEY\" ] && read key && echo \"$key\" >key\n"
         "(sleep 99 & echo $! >>pids)\n"
         "setsid sh -c 'sleep 99 & echo $! >>pids'\n"
         "sleep 99 & echo $! >>pids\n"
         "wait\n";
}

// keldrune's environment outside a multiplexer: nothing of the tester's
// desktop or multiplexer, and tmux's default server a private one in `dir`.
inline std::vector<std::string> BaseEnvironment(const RunDirectory& dir) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + (dir / ""), "LANG=C",
          "TERM=xterm", "TMUX_TMPDIR=" + (dir / "")};
}

// The socket of `uid`'s default tmux server under a TMUX_TMPDIR of `dir`.
inline std::string DefaultSocket(uid_t uid) {
  return "tmux-" + std::to_string(uid) + "/default";
}

// keldrune as `uid` runs it: the build's own, or the copy another user can
// reach.
inline std::string ProgramFor(uid_t uid) {
  return uid == geteuid() ? kProgram : CopiesForOtherUsers()(kProgram);
}

// The command that runs keldrune as `uid` with exactly `environment`, its
// standard error into `err`, and standard output into `out` when given.
inline std::vector<std::string> KeldruneCommand(
    uid_t uid, const std::vector<std::string>& environment,
    const std::vector<std::string>& arguments, const std::string& err,
    const std::string& out = "") {
  std::string redirect = " 2>" + Quote(err);
  if (!out.empty()) redirect += " >" + Quote(out);
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\"" + redirect,
                                   "sh"};
  if (uid != geteuid()) {
    std::string id = std::to_string(uid);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id,
                             "--regid=" + id, "--clear-groups"});
  }
  argv.push_back("/usr/bin/env");
  argv.push_back("-i");
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(ProgramFor(uid));
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// What keldrune's line on standard error shows of a tmux session's name:
// quoted for the shell.
inline std::string SessionLine(const std::string& name) {
  // A ';' that ends an argument ends a tmux command.
  std::string target = name;
  if (!target.empty() && target.back() == ';')
    target.insert(target.size() - 1, "\\");
  return "keldrune: the program runs in tmux session " + Quote(name) +
         ": tmux attach -t " + Quote(target) + "\n";
}

// keldrune's line on standard error for a window of `emulator` on the X
// display `display`.
inline std::string DesktopLine(const std::string& display,
                               const std::string& emulator) {
  return "keldrune: the program runs in a terminal window on display " +
         display + " (" + emulator + ")\n";
}

// ---- keldrune's own terminal ------------------------------------------------

class KeldruneTerminal {
 public:
  virtual ~KeldruneTerminal() = default;
  virtual void Type(const std::string& keys) = 0;
  // The wait status, or -1 when keldrune still runs after `timeout_ms`.
  virtual int Wait(int timeout_ms) = 0;
  // True once `text` shows on the terminal.
  virtual bool Shows(const std::string& text, int timeout_ms) = 0;
  virtual pid_t pid() = 0;
};

// On a pseudo-terminal of the test's, as in a terminal emulator.
class PtyTerminal : public KeldruneTerminal {
 public:
  explicit PtyTerminal(const std::vector<std::string>& argv)
      : run_(Mode::kTerminal, argv) {}
  void Type(const std::string& keys) override { run_.Type(keys); }
  int Wait(int timeout_ms) override { return run_.Wait(timeout_ms); }
  bool Shows(const std::string& text, int timeout_ms) override {
    return run_.ReadUntil(text, timeout_ms);
  }
  pid_t pid() override { return run_.pid(); }

 private:
  ProgramRun run_;
};

// On a console of the test's, as after a login there: the console is its
// controlling terminal and standard input and output.
class ConsoleTerminal : public KeldruneTerminal {
 public:
  ConsoleTerminal(const Console& console, const std::vector<std::string>& argv)
      : console_(console) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setsid();
      int fd = open(console.path().c_str(), O_RDWR);  // becomes its own
      if (fd < 0) _exit(125);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(126);
    }
  }
  ~ConsoleTerminal() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Type(const std::string& keys) override {
    EXPECT_EQ(PutKeys(console_.fd(), keys), "");
  }
  int Wait(int timeout_ms) override {
    int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (NowMs() >= deadline) return -1;
      usleep(20000);
    }
  }
  bool Shows(const std::string& text, int timeout_ms) override {
    int64_t deadline = NowMs() + timeout_ms;
    while (ScreenOf(console_.number()).find(text) == std::string::npos) {
      if (NowMs() >= deadline) return false;
      usleep(50000);
    }
    return true;
  }
  pid_t pid() override { return pid_; }

 private:
  const Console& console_;
  pid_t pid_ = -1;
};

// In the first window of a multiplexer the test started, run by a shell
// that stays when keldrune has ended, so the window can still be read. The
// shell writes keldrune's pid, and its exit status once it has ended;
// Ctrl-C typed there reaches the shell too, which stays to write it.
class PaneTerminal : public KeldruneTerminal {
 public:
  using Typist = std::function<void(const std::string& keys)>;
  using Reader = std::function<std::string()>;

  // The script for the window's shell.
  static std::string Script(const RunDirectory& dir,
                            const std::vector<std::string>& command,
                            const std::string& out) {
    // keldrune's own redirections are made in the shell that it replaces:
    // the window's shell tells of a signal that ended it on the window.
    std::string redirect = "2>" + Quote(dir / "err");
    if (!out.empty()) redirect += " >" + Quote(out);
    std::string line = "/bin/sh -c " +
                       Quote("echo $$ >\"$0\"; exec \"$@\" " + redirect) + " " +
                       Quote(dir / "pid");
    for (const std::string& word : command) line += " " + Quote(word);
    return "trap : INT\n"
           "echo \"$TERM\" >" +
           Quote(dir / "pane-term") + "\n" + line + "\necho $? >" +
           Quote(dir / "status") + "\nexec sleep 600\n";
  }

  PaneTerminal(const RunDirectory& dir, Typist type, Reader read)
      : dir_(dir), type_(type), read_(read) {}

  void Type(const std::string& keys) override { type_(keys); }

  // The shell's $? as a wait status: above 128, death by a signal.
  int Wait(int timeout_ms) override {
    std::string status = AwaitLine(dir_ / "status", timeout_ms);
    if (status.empty()) return -1;
    int code = atoi(status.c_str());
    return code > 128 ? code - 128 : code << 8;
  }

  bool Shows(const std::string& text, int timeout_ms) override {
    int64_t deadline = NowMs() + timeout_ms;
    while (read_().find(text) == std::string::npos) {
      if (NowMs() >= deadline) return false;
      usleep(50000);
    }
    return true;
  }

  pid_t pid() override {
    if (pid_ <= 0) pid_ = atoi(AwaitLine(dir_ / "pid", kClientMs).c_str());
    return pid_;
  }

 private:
  const RunDirectory& dir_;
  Typist type_;
  Reader read_;
  pid_t pid_ = 0;
};

// ---- the places -------------------------------------------------------------

// One kind of the child's own terminal, seen from outside: how keldrune is
// run for it, how its window is found and typed into, and what keldrune
// says when the program runs there.
class Place {
 public:
  virtual ~Place() = default;
  // Sets the place up; "" or why this machine cannot have it.
  virtual std::string SetUp(const RunDirectory& dir) = 0;
  // Whom keldrune runs as here.
  virtual uid_t uid() const { return geteuid(); }
  // A name for the program that the place's own command lines must escape.
  virtual std::string ProgramName() const { return "prog"; }
  // Starts keldrune with `arguments`, the place's environment and `extra`
  // after it, its standard error into "err" and its standard output into
  // `out` when given.
  virtual std::unique_ptr<KeldruneTerminal> Start(
      const RunDirectory& dir, const std::vector<std::string>& extra,
      const std::vector<std::string>& arguments, const std::string& out = "") {
    std::vector<std::string> environment = BaseEnvironment(dir);
    environment.insert(environment.end(), extra.begin(), extra.end());
    return std::unique_ptr<KeldruneTerminal>(new PtyTerminal(
        KeldruneCommand(uid(), environment, arguments, dir / "err", out)));
  }
  // Whether a window named `title` is there.
  virtual bool HasWindow(const std::string& title) = 0;
  // The terminal the child must have, as /proc/PID/fd/0 names it; "" for
  // any pseudo-terminal that is not keldrune's.
  virtual std::string TerminalOf(const std::string& title) = 0;
  virtual std::string TERM() = 0;
  // What the child is told of the multiplexer it runs in: its pane and
  // window ("$TMUX_PANE $WINDOW"), and its server's socket.
  virtual std::string Pane(const std::string&) { return " "; }
  virtual std::string Server() { return ""; }
  // Types a line into the window; "" or why it cannot.
  virtual std::string TypeLine(const std::string& title,
                               const std::string& text) = 0;
  // keldrune's line on standard error once the program runs there.
  virtual std::string Line(const std::string& title) = 0;
  // The process that holds the window, which must not be keldrune's
  // descendant; 0 where keldrune holds it itself.
  virtual pid_t Holder(const std::string& title) = 0;
  // Whether keldrune's own terminal is still the one in front, where the
  // place can tell.
  virtual bool KeldruneInFront() { return true; }
  // Whether keys can be typed on keldrune's terminal; "" or why not.
  virtual std::string CanType() { return ""; }
  // Closes the window before the run ends, as its user may; "" or why it
  // cannot.
  virtual std::string CloseWindow(const std::string&) {
    return "the test cannot close this window";
  }
  // What the window shows, where the test can read it; "" where it cannot.
  virtual std::string WindowText(const std::string&) { return ""; }
  // Whether the window bears `title` as its name now.
  virtual bool Bears(const std::string& title) { return HasWindow(title); }
  // "" when the multiplexer keeps the window's name whatever runs there,
  // or what it would let change it.
  virtual std::string NameHeld(const std::string&) { return ""; }

  bool AwaitWindow(const std::string& title, bool there,
                   int timeout_ms = kWindowMs) {
    int64_t deadline = NowMs() + timeout_ms;
    while (HasWindow(title) != there) {
      if (NowMs() >= deadline) return false;
      usleep(50000);
    }
    return true;
  }
};

// keldrune in the first window of a private tmux server run by `uid`; the
// program's window is one of that server's.
class TmuxWindowPlace : public Place {
 public:
  explicit TmuxWindowPlace(uid_t uid) : uid_(uid) {}
  std::string SetUp(const RunDirectory&) override {
    if (!HaveProgram("tmux")) return "needs tmux, which is not on the PATH";
    return "";
  }
  uid_t uid() const override { return uid_; }
  // A format character, and a ';' at the end that would end the command.
  std::string ProgramName() const override { return "run#1;"; }
  // Each run has a server of its own: a new one on the socket of one just
  // killed may find it still going away.
  std::unique_ptr<KeldruneTerminal> Start(
      const RunDirectory& dir, const std::vector<std::string>& extra,
      const std::vector<std::string>& arguments,
      const std::string& out = "") override {
    tmux_.reset();
    tmux_.reset(new Tmux(uid_, dir, "tmux" + std::to_string(++servers_)));
    for (const char* file : {"err", "status", "pid"})
      unlink((dir / file).c_str());
    // The pane's own environment, with TMUX and TMUX_PANE, and `extra`
    // after it.
    std::vector<std::string> command = {"/usr/bin/env",
                                        "TMUX_TMPDIR=" + (dir / "")};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(ProgramFor(uid_));
    command.insert(command.end(), arguments.begin(), arguments.end());
    WriteFile(dir / "pane.sh", PaneTerminal::Script(dir, command, out));
    tmux_->Start({"sh", dir / "pane.sh"}, dir / "");
    Tmux* tmux = tmux_.get();
    return std::unique_ptr<KeldruneTerminal>(new PaneTerminal(
        dir, [tmux](const std::string& keys) { tmux->Type("t:0", keys); },
        [tmux] { return tmux->Capture("t:0"); }));
  }
  bool HasWindow(const std::string& title) override {
    return !tmux_->WindowNamed(title).empty();
  }
  std::string TerminalOf(const std::string& title) override {
    return Show(title, "#{pane_tty}");
  }
  std::string TERM() override {
    return Trim(tmux_->Client({"show-options", "-gv", "default-terminal"}));
  }
  std::string Pane(const std::string& title) override {
    return Show(title, "#{pane_id}") + " ";
  }
  std::string Server() override { return tmux_->socket(); }
  std::string TypeLine(const std::string& title,
                       const std::string& text) override {
    std::string window = tmux_->WindowNamed(title);
    if (window.empty()) return "no window under the title";
    tmux_->Type(window, text + "\r");
    return "";
  }
  std::string Line(const std::string&) override { return ""; }
  pid_t Holder(const std::string&) override {
    return atoi(tmux_->Client({"display-message", "-p", "#{pid}"}).c_str());
  }
  bool KeldruneInFront() override {
    return tmux_->Show("t", "#{window_index}") == "0";
  }
  std::string CloseWindow(const std::string& title) override {
    std::string window = tmux_->WindowNamed(title);
    if (window.empty()) return "no window under the title";
    tmux_->Client({"kill-window", "-t", window});
    return "";
  }
  std::string WindowText(const std::string& title) override {
    std::string window = tmux_->WindowNamed(title);
    return window.empty() ? "" : tmux_->Capture(window);
  }
  std::string NameHeld(const std::string& title) override {
    return tmux_->NameHeld(tmux_->WindowNamed(title));
  }
  Tmux& tmux() { return *tmux_; }

 private:
  std::string Show(const std::string& title, const std::string& format) {
    std::string window = tmux_->WindowNamed(title);
    return window.empty() ? "" : tmux_->Show(window, format);
  }

  uid_t uid_;
  std::unique_ptr<Tmux> tmux_;
  int servers_ = 0;
};

// keldrune in the first window of a private GNU screen session; the
// program's window is one of that session's.
class ScreenWindowPlace : public Place {
 public:
  std::string SetUp(const RunDirectory& dir) override {
    if (!HaveProgram("screen"))
      return "needs GNU screen, which is not on the PATH";
    dir_ = &dir;
    return "";
  }
  // screen expands variables, backslashes and ^ escapes on its command
  // line.
  std::string ProgramName() const override { return "run$HOME\\t^a"; }
  std::unique_ptr<KeldruneTerminal> Start(
      const RunDirectory& dir, const std::vector<std::string>& extra,
      const std::vector<std::string>& arguments,
      const std::string& out = "") override {
    screen_.reset();
    screen_.reset(new Screen(dir, ++sessions_));
    for (const char* file : {"err", "status", "pid"})
      unlink((dir / file).c_str());
    // The window's own environment, with STY, WINDOW and SCREENDIR, and
    // `extra` after it.
    std::vector<std::string> command = {"/usr/bin/env",
                                        "TMUX_TMPDIR=" + (dir / "")};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(kProgram);
    command.insert(command.end(), arguments.begin(), arguments.end());
    WriteFile(dir / "pane.sh", PaneTerminal::Script(dir, command, out));
    screen_->Start(dir / "pane.sh");
    Screen* screen = screen_.get();
    return std::unique_ptr<KeldruneTerminal>(new PaneTerminal(
        dir, [screen](const std::string& keys) { screen->Type(0, keys); },
        [screen] { return screen->Capture(0); }));
  }
  bool HasWindow(const std::string& title) override {
    return screen_->WindowTitled(title) > 0;
  }
  std::string TerminalOf(const std::string&) override { return ""; }
  // What screen gives its windows, as keldrune's own has it.
  std::string TERM() override { return Trim(ReadFile(*dir_ / "pane-term")); }
  std::string Pane(const std::string& title) override {
    return " " + std::to_string(screen_->WindowTitled(title));
  }
  std::string TypeLine(const std::string& title,
                       const std::string& text) override {
    int window = screen_->WindowTitled(title);
    if (window <= 0) return "no window under the title";
    screen_->Type(window, text + "\r");
    return "";
  }
  std::string Line(const std::string&) override { return ""; }
  pid_t Holder(const std::string&) override { return screen_->Server(); }
  std::string CloseWindow(const std::string& title) override {
    int window = screen_->WindowTitled(title);
    if (window <= 0) return "no window under the title";
    screen_->Client({"-p", std::to_string(window), "-X", "kill"});
    return "";
  }
  std::string WindowText(const std::string& title) override {
    int window = screen_->WindowTitled(title);
    return window <= 0 ? "" : screen_->Capture(window);
  }

 private:
  const RunDirectory* dir_ = nullptr;
  std::unique_ptr<Screen> screen_;
  int sessions_ = 0;
};

class ConsolePlace : public Place {
 public:
  std::string SetUp(const RunDirectory&) override {
    std::string why;
    console_ = Console::Open(&why);
    if (!console_) return why;
    // The console keldrune will take: the first free one after the test's.
    child_console_ = Console::NextFree();
    if (child_console_ <= 0) return "needs a second free virtual console";
    active_ = Console::Active();
    return "";
  }
  std::unique_ptr<KeldruneTerminal> Start(
      const RunDirectory& dir, const std::vector<std::string>& extra,
      const std::vector<std::string>& arguments,
      const std::string& out = "") override {
    std::vector<std::string> environment = BaseEnvironment(dir);
    environment.insert(environment.end(), extra.begin(), extra.end());
    return std::unique_ptr<KeldruneTerminal>(new ConsoleTerminal(
        *console_,
        KeldruneCommand(uid(), environment, arguments, dir / "err", out)));
  }
  bool HasWindow(const std::string&) override {
    return Allocated(child_console_);
  }
  std::string TerminalOf(const std::string&) override {
    return "/dev/tty" + std::to_string(child_console_);
  }
  std::string TERM() override { return "linux"; }
  std::string TypeLine(const std::string&, const std::string& text) override {
    int fd = open(("/dev/tty" + std::to_string(child_console_)).c_str(),
                  O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string("open: ") + strerror(errno);
    std::string why = PutKeys(fd, text + "\n");
    close(fd);  // so that nothing of the test's holds it at the end
    return why;
  }
  std::string Line(const std::string&) override {
    std::string n = std::to_string(child_console_);
    return "keldrune: the program runs on virtual console " + n + " (Alt-F" +
           n + ")\n";
  }
  pid_t Holder(const std::string&) override { return 0; }
  // Never switched to.
  bool KeldruneInFront() override { return Console::Active() == active_; }
  std::string WindowText(const std::string&) override {
    return ScreenOf(child_console_);
  }
  std::string CanType() override {
    std::string why = PutKeys(console_->fd(), " ");
    tcflush(console_->fd(), TCIFLUSH);
    return why;
  }
  ~ConsolePlace() override {
    // Whatever happened, the console keldrune was to take is not left.
    if (console_ && Allocated(child_console_))
      Console::Deallocate(child_console_);
    if (console_) {
      EXPECT_EQ(Console::Active(), active_) << "a console was switched to";
    }
  }

 private:
  std::unique_ptr<Console> console_;
  int child_console_ = 0;
  int active_ = 0;
};

class DesktopPlace : public Place {
 public:
  std::string SetUp(const RunDirectory&) override {
    std::string why;
    desktop_ = Desktop::Start(&why);
    return desktop_ ? "" : why;
  }
  std::unique_ptr<KeldruneTerminal> Start(
      const RunDirectory& dir, const std::vector<std::string>& extra,
      const std::vector<std::string>& arguments,
      const std::string& out = "") override {
    std::vector<std::string> environment = {"DISPLAY=" + desktop_->display()};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return Place::Start(dir, environment, arguments, out);
  }
  bool HasWindow(const std::string& title) override {
    return !desktop_->Windows(title).empty();
  }
  std::string TerminalOf(const std::string&) override { return ""; }
  std::string TERM() override { return "xterm"; }
  std::string TypeLine(const std::string& title,
                       const std::string& text) override {
    std::vector<std::string> ids = desktop_->Windows(title);
    if (ids.size() != 1) return "not one window under the title";
    desktop_->Xdotool({"windowfocus", "--sync", ids[0]});
    desktop_->Xdotool({"type", "--delay", "10", text});
    desktop_->Xdotool({"key", "Return"});
    return "";
  }
  // The emulator keldrune finds first on the PATH of BaseEnvironment.
  std::string Line(const std::string&) override {
    for (const char* directory : {"/usr/local/bin", "/usr/bin", "/bin"})
      if (Runnable(std::string(directory) + "/x-terminal-emulator"))
        return DesktopLine(desktop_->display(), "x-terminal-emulator");
    return DesktopLine(desktop_->display(), "xterm");
  }
  pid_t Holder(const std::string& title) override {
    std::vector<std::string> ids = desktop_->Windows(title);
    if (ids.empty()) return 0;
    return atoi(desktop_->Xdotool({"getwindowpid", ids[0]}).c_str());
  }
  const Desktop& desktop() const { return *desktop_; }

 private:
  std::unique_ptr<Desktop> desktop_;
};

// A detached session of the default tmux server of `uid`, which keldrune's
// own client starts under the private TMUX_TMPDIR.
class DetachedPlace : public Place {
 public:
  explicit DetachedPlace(uid_t uid) : uid_(uid) {}
  std::string SetUp(const RunDirectory& dir) override {
    if (!HaveProgram("tmux")) return "needs tmux, which is not on the PATH";
    // keldrune's own client starts this server; the test ends it.
    tmux_.reset(new Tmux(uid_, dir, DefaultSocket(uid_)));
    return "";
  }
  uid_t uid() const override { return uid_; }
  bool HasWindow(const std::string& title) override {
    std::istringstream names(
        tmux_->Client({"list-sessions", "-F", "#{session_name}"}));
    for (std::string name; std::getline(names, name);)
      if (name == title) return true;
    return false;
  }
  std::string TerminalOf(const std::string& title) override {
    return PaneOf(title, "#{pane_tty}");
  }
  // What the server gives its panes.
  std::string TERM() override {
    return Trim(tmux_->Client({"show-options", "-gv", "default-terminal"}));
  }
  std::string Pane(const std::string& title) override {
    return PaneOf(title, "#{pane_id}") + " ";
  }
  std::string Server() override { return tmux_->socket(); }
  std::string TypeLine(const std::string& title,
                       const std::string& text) override {
    std::string pane = PaneOf(title, "#{pane_id}");
    if (pane.empty()) return "no pane";
    tmux_->Type(pane, text + "\r");
    return "";
  }
  std::string Line(const std::string& title) override {
    return SessionLine(title);
  }
  pid_t Holder(const std::string&) override {
    return atoi(tmux_->Client({"display-message", "-p", "#{pid}"}).c_str());
  }
  std::string WindowText(const std::string& title) override {
    std::string pane = PaneOf(title, "#{pane_id}");
    return pane.empty() ? "" : tmux_->Capture(pane);
  }
  std::string CloseWindow(const std::string& title) override {
    std::string pane = PaneOf(title, "#{pane_id}");
    if (pane.empty()) return "no session under the title";
    tmux_->Client({"kill-pane", "-t", pane});
    return "";
  }
  // The session's window, beside the session, bears the title.
  bool Bears(const std::string& title) override {
    return PaneOf(title, "#{window_name}") == title;
  }
  std::string NameHeld(const std::string& title) override {
    return tmux_->NameHeld(PaneOf(title, "#{window_id}"));
  }
  Tmux& tmux() { return *tmux_; }

 private:
  std::string PaneOf(const std::string& title, const std::string& format) {
    std::istringstream panes(
        tmux_->Client({"list-panes", "-a", "-F", "#{session_name}|" + format}));
    for (std::string line; std::getline(panes, line);)
      if (line.compare(0, title.size() + 1, title + "|") == 0)
        return line.substr(title.size() + 1);
    return "";
  }

  uid_t uid_;
  std::unique_ptr<Tmux> tmux_;
};

// ---- the kinds --------------------------------------------------------------

// Each kind of place, with the user keldrune runs as where it matters: as
// root, the tree takes a cgroup; as uid 65534, it is walked.
enum class Kind {
  kTmux,
  kTmuxUser,
  kScreen,
  kConsole,
  kDesktop,
  kDetached,
  kDetachedUser,
};

// A kind as a test's name shows it.
inline std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kTmux:
      return "tmux";
    case Kind::kTmuxUser:
      return "tmux_uid65534";
    case Kind::kScreen:
      return "screen";
    case Kind::kConsole:
      return "console";
    case Kind::kDesktop:
      return "desktop";
    case Kind::kDetached:
      return "detached";
    case Kind::kDetachedUser:
      return "detached_uid65534";
  }
  return "";
}

inline void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

// Whom the kind runs keldrune as.
inline uid_t UidOf(Kind kind) {
  return kind == Kind::kTmuxUser || kind == Kind::kDetachedUser ? kNobody
                                                                : geteuid();
}

inline std::unique_ptr<Place> MakePlace(Kind kind) {
  switch (kind) {
    case Kind::kTmux:
    case Kind::kTmuxUser:
      return std::unique_ptr<Place>(new TmuxWindowPlace(UidOf(kind)));
    case Kind::kScreen:
      return std::unique_ptr<Place>(new ScreenWindowPlace);
    case Kind::kConsole:
      return std::unique_ptr<Place>(new ConsolePlace);
    case Kind::kDesktop:
      return std::unique_ptr<Place>(new DesktopPlace);
    case Kind::kDetached:
    case Kind::kDetachedUser:
      return std::unique_ptr<Place>(new DetachedPlace(UidOf(kind)));
  }
  return nullptr;
}

#endif  // KELDRUNE_TESTS_END_TO_END_PLACES_H_
