// The child's own terminal outside a multiplexer, as a user meets it: a free
// virtual console, a terminal emulator's window on a desktop, a detached
// session of the user's own tmux server; and the order keldrune chooses in.
// Each test starts what it uses (Xvfb on a display of its own, a tmux server
// behind a private TMUX_TMPDIR, a virtual console it opens itself) and ends
// it by its own handle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end/window_harness.h"

namespace {

const std::string kTitle = "KELDRUNE of Process -- ";

std::string Trim(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The parent of `pid`, from /proc, or 0.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  char state;
  int parent = 0;
  if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

std::string Link(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

bool DescendsFrom(pid_t pid, pid_t ancestor) {
  for (int i = 0; i < 64 && pid > 1; ++i) {
    pid = ParentOf(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

// keldrune's environment here: nothing of the tester's desktop or
// multiplexer, and tmux's default server a private one in `dir`.
// The window tests' child, which also writes the TERM it was given.
std::string KindsChildScript(const RunDirectory& dir) {
  return "echo \"$TERM\" >" + Quote(dir / "term") + "\n" + ChildScript(dir);
}

std::vector<std::string> BaseEnvironment(const RunDirectory& dir) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + (dir / ""), "LANG=C",
          "TERM=xterm", "TMUX_TMPDIR=" + (dir / "")};
}

// The socket of `uid`'s default tmux server under a TMUX_TMPDIR of `dir`.
std::string DefaultSocket(uid_t uid) {
  return "tmux-" + std::to_string(uid) + "/default";
}

// The command that runs keldrune as `uid` with exactly `environment`, its
// standard error into `err`, and standard output into `out` when given.
std::vector<std::string> KeldruneCommand(
    uid_t uid, const std::vector<std::string>& environment,
    const std::vector<std::string>& arguments, const std::string& err,
    const std::string& out = "") {
  std::string redirect = " 2>" + Quote(err);
  if (!out.empty()) redirect += " >" + Quote(out);
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\"" + redirect,
                                   "sh"};
  bool other = uid != geteuid();
  if (other) {
    std::string id = std::to_string(uid);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id,
                             "--regid=" + id, "--clear-groups"});
  }
  argv.push_back("/usr/bin/env");
  argv.push_back("-i");
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(other ? CopiesForOtherUsers()(kProgram) : kProgram);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// The test's own limit on core files at 0 while it lives, so that a
// keldrune started meanwhile leaves none when it dies by SIGQUIT.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &saved_);
    rlimit none = {0, saved_.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit saved_ = {};
};

// ---- keldrune's own terminal
// -------------------------------------------------

class KeldruneTerminal {
 public:
  virtual ~KeldruneTerminal() = default;
  virtual void Type(const std::string& keys) = 0;
  // The wait status, or -1 when keldrune still runs after `timeout_ms`.
  virtual int Wait(int timeout_ms) = 0;
  // True once `text` shows on the terminal.
  virtual bool Shows(const std::string& text, int timeout_ms) = 0;
  virtual pid_t pid() const = 0;
};

class PtyTerminal : public KeldruneTerminal {
 public:
  explicit PtyTerminal(const std::vector<std::string>& argv)
      : run_(Mode::kTerminal, argv) {}
  void Type(const std::string& keys) override { run_.Type(keys); }
  int Wait(int timeout_ms) override { return run_.Wait(timeout_ms); }
  bool Shows(const std::string& text, int timeout_ms) override {
    return run_.ReadUntil(text, timeout_ms);
  }
  pid_t pid() const override { return run_.pid(); }

 private:
  ProgramRun run_;
};

// ---- virtual consoles
// ----------------------------------------------------------

// Why keys cannot be put into a terminal with TIOCSTI here, or "".
std::string PutKeys(int fd, const std::string& keys) {
  for (char c : keys)
    if (ioctl(fd, TIOCSTI, &c) != 0)
      return std::string("TIOCSTI: ") + strerror(errno) +
             " (see /proc/sys/dev/tty/legacy_tiocsti)";
  return "";
}

bool Allocated(int console) {
  return access(("/sys/class/vc/vcs" + std::to_string(console)).c_str(),
                F_OK) == 0;
}

// What a console's screen holds, row after row as /dev/vcsN gives it, so
// that a line the console wrapped reads on unbroken.
std::string ScreenOf(int console) {
  return ReadFile("/dev/vcs" + std::to_string(console));
}

// A free virtual console that the test opens itself and deallocates at the
// end. The consoles are the machine's, and two tests asking for "the first
// free one" at once would get the same: one test at a time holds them.
class Console {
 public:
  // Null when no console can be had; *why says why.
  static std::unique_ptr<Console> Open(std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root to open a free virtual console";
      return nullptr;
    }
    std::unique_ptr<Console> console(new Console);
    console->lock_ = open("/tmp/keldrune-test-consoles.lock",
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (console->lock_ < 0 || flock(console->lock_, LOCK_EX) != 0) {
      *why = "needs the lock that keeps the consoles to one test at a time";
      return nullptr;
    }
    console->number_ = NextFree();
    if (console->number_ <= 0) {
      *why = "needs a free virtual console (/dev/tty0 and VT_GETSTATE)";
      return nullptr;
    }
    std::string path = "/dev/tty" + std::to_string(console->number_);
    console->fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console->fd_ < 0) {
      *why = "needs to open " + path + ": " + strerror(errno);
      return nullptr;
    }
    return console;
  }

  ~Console() {
    if (fd_ >= 0) close(fd_);
    Deallocate(number_);
    if (lock_ >= 0) close(lock_);  // the lock goes with it
  }

  // The first console that nobody holds and that is not on screen, as the
  // program takes one (VT_OPENQRY alone may give the one on screen); 0 if
  // none.
  static int NextFree() {
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty0 < 0) return 0;
    vt_stat state = {};
    int number = 0;
    if (ioctl(tty0, VT_GETSTATE, &state) == 0) {
      for (int n = 1; n < 16 && number == 0; ++n)
        if (n != state.v_active && (state.v_state & (1U << n)) == 0) number = n;
    }
    close(tty0);
    return number;
  }

  static int Active() {
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    vt_stat state = {};
    if (tty0 >= 0) ioctl(tty0, VT_GETSTATE, &state);
    if (tty0 >= 0) close(tty0);
    return state.v_active;
  }

  // Only a console that this test opened. The kernel lets go of a console
  // a moment after its last close, so a busy one is asked again.
  static void Deallocate(int number) {
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty0 < 0) return;
    for (int i = 0; number > 0 && i < 200; ++i) {
      if (ioctl(tty0, VT_DISALLOCATE, number) == 0 || errno != EBUSY) break;
      usleep(10000);
    }
    close(tty0);
  }

  int number() const { return number_; }
  int fd() const { return fd_; }
  std::string path() const { return "/dev/tty" + std::to_string(number_); }

 private:
  Console() = default;
  int lock_ = -1;
  int number_ = 0;
  int fd_ = -1;
};

// keldrune on a console of the test's, as after a login there: the console
// is its controlling terminal and standard input and output.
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
  pid_t pid() const override { return pid_; }

 private:
  const Console& console_;
  pid_t pid_ = -1;
};

// ---- a virtual desktop
// -----------------------------------------------------------

// Xvfb on the first free display, ended by its pid.
class Desktop {
 public:
  // Null when Xvfb, xterm or xdotool is missing; *why says which.
  static std::unique_ptr<Desktop> Start(std::string* why) {
    for (const char* program : {"Xvfb", "xterm", "xdotool"}) {
      if (!HaveProgram(program)) {
        *why = std::string("needs ") + program +
               " (tools/workflow installs xvfb, xterm and xdotool)";
        return nullptr;
      }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    std::unique_ptr<Desktop> desktop(new Desktop);
    desktop->pid_ = fork();
    if (desktop->pid_ < 0) std::abort();
    if (desktop->pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      dup2(fds[1], 3);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen",
             "0", "800x600x24", static_cast<char*>(nullptr));
      _exit(126);
    }
    close(fds[1]);
    std::string number;
    int64_t deadline = NowMs() + 20000;
    for (int64_t left; (left = deadline - NowMs()) > 0;) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      *why = "needs Xvfb to start, and it did not";
      return nullptr;
    }
    desktop->display_ = ":" + number;
    return desktop;
  }

  ~Desktop() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& display() const { return display_; }

  std::string Xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAs(geteuid(), argv,
                 {"PATH=/usr/bin:/bin", "DISPLAY=" + display_});
  }

  // The windows named exactly `title`.
  std::vector<std::string> Windows(const std::string& title) const {
    std::string pattern = "^";
    for (char c : title) {
      if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos)
        pattern += '\\';
      pattern += c;
    }
    std::istringstream lines(Xdotool({"search", "--name", pattern + "$"}));
    std::vector<std::string> ids;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }

 private:
  Desktop() = default;
  pid_t pid_ = -1;
  std::string display_;
};

// ---- where each kind's window shows
// ------------------------------------------------

// One kind of the child's own terminal, seen from outside: how keldrune is
// run for it, how its window is found and typed into, and what keldrune
// says when the program runs there.
class Place {
 public:
  virtual ~Place() = default;
  // Sets the place up; "" or why this machine cannot have it.
  virtual std::string SetUp(const RunDirectory& dir) = 0;
  virtual uid_t uid() const { return geteuid(); }
  virtual std::vector<std::string> Environment(const RunDirectory& dir) {
    return BaseEnvironment(dir);
  }
  virtual std::unique_ptr<KeldruneTerminal> Start(
      const std::vector<std::string>& argv) {
    return std::unique_ptr<KeldruneTerminal>(new PtyTerminal(argv));
  }
  // Whether a window named `title` is there.
  virtual bool HasWindow(const std::string& title) = 0;
  // The terminal the child must have, as /proc/PID/fd/0 names it; "" for
  // any pseudo-terminal that is not keldrune's.
  virtual std::string TerminalOf(const std::string& title) = 0;
  virtual std::string TERM() = 0;
  // Types a line into the window; "" or why it cannot.
  virtual std::string TypeLine(const std::string& title,
                               const std::string& text) = 0;
  // keldrune's line on standard error once the program runs there.
  virtual std::string Line(const std::string& title) = 0;
  // The process that holds the window, which must not be keldrune's
  // descendant; 0 where keldrune holds it itself.
  virtual pid_t Holder(const std::string& title) = 0;
  // Whether keys can be typed on keldrune's terminal; "" or why not.
  virtual std::string CanType() { return ""; }
  // What the window shows, where the test can read it; "" where it cannot.
  virtual std::string Screen(const std::string&) { return ""; }

  bool AwaitWindow(const std::string& title, bool there, int timeout_ms) {
    int64_t deadline = NowMs() + timeout_ms;
    while (HasWindow(title) != there) {
      if (NowMs() >= deadline) return false;
      usleep(50000);
    }
    return true;
  }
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
      const std::vector<std::string>& argv) override {
    return std::unique_ptr<KeldruneTerminal>(
        new ConsoleTerminal(*console_, argv));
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
  std::string Screen(const std::string&) override {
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
    // Never switched to.
    if (console_) {
      EXPECT_EQ(Console::Active(), active_);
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
  std::vector<std::string> Environment(const RunDirectory& dir) override {
    std::vector<std::string> environment = BaseEnvironment(dir);
    environment.push_back("DISPLAY=" + desktop_->display());
    return environment;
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
  std::string Line(const std::string&) override { return ""; }
  pid_t Holder(const std::string& title) override {
    std::vector<std::string> ids = desktop_->Windows(title);
    if (ids.empty()) return 0;
    return atoi(desktop_->Xdotool({"getwindowpid", ids[0]}).c_str());
  }
  const Desktop& desktop() const { return *desktop_; }

 private:
  std::unique_ptr<Desktop> desktop_;
};

// What the line on standard error shows of a tmux session's name: quoted
// for the shell.
std::string SessionLine(const std::string& name) {
  // A ';' that ends an argument ends a tmux command.
  std::string target = name;
  if (!target.empty() && target.back() == ';')
    target.insert(target.size() - 1, "\\");
  return "keldrune: the program runs in tmux session " + Quote(name) +
         ": tmux attach -t " + Quote(target) + "\n";
}

class DetachedPlace : public Place {
 public:
  explicit DetachedPlace(uid_t uid) : uid_(uid) {}
  std::string SetUp(const RunDirectory& dir) override {
    if (!HaveProgram("tmux")) return "needs tmux";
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
    return Pane(title, "#{pane_tty}");
  }
  // What the server gives its panes.
  std::string TERM() override {
    return Trim(tmux_->Client({"show-options", "-gv", "default-terminal"}));
  }
  std::string TypeLine(const std::string& title,
                       const std::string& text) override {
    std::string pane = Pane(title, "#{pane_id}");
    if (pane.empty()) return "no pane";
    tmux_->Client({"send-keys", "-t", pane, "-l", text});
    tmux_->Client({"send-keys", "-t", pane, "Enter"});
    return "";
  }
  std::string Line(const std::string& title) override {
    return SessionLine(title);
  }
  pid_t Holder(const std::string&) override {
    return atoi(tmux_->Client({"display-message", "-p", "#{pid}"}).c_str());
  }
  std::string Screen(const std::string& title) override {
    std::string pane = Pane(title, "#{pane_id}");
    return pane.empty() ? ""
                        : tmux_->Client({"capture-pane", "-p", "-t", pane});
  }
  Tmux& tmux() { return *tmux_; }

 private:
  std::string Pane(const std::string& title, const std::string& format) {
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

enum class Kind { kConsole, kDesktop, kDetachedOwn, kDetachedUser };

// A kind as a test's name shows it.
std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kConsole:
      return "console";
    case Kind::kDesktop:
      return "desktop";
    case Kind::kDetachedOwn:
      return "detached";
    case Kind::kDetachedUser:
      return "detached_uid65534";
  }
  return "";
}

void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

std::unique_ptr<Place> MakePlace(Kind kind) {
  switch (kind) {
    case Kind::kConsole:
      return std::unique_ptr<Place>(new ConsolePlace);
    case Kind::kDesktop:
      return std::unique_ptr<Place>(new DesktopPlace);
    case Kind::kDetachedOwn:
      return std::unique_ptr<Place>(new DetachedPlace(geteuid()));
    case Kind::kDetachedUser:
      return std::unique_ptr<Place>(new DetachedPlace(kNobody));
  }
  return nullptr;
}

class OwnTerminal : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    uid_t uid = geteuid();
    if (GetParam() == Kind::kDetachedUser) {
      if (!CanBecomeOtherUsers())
        GTEST_SKIP() << "needs root, to run keldrune as uid 65534";
      ASSERT_EQ(CopiesForOtherUsers().error(), "");
      uid = kNobody;
    }
    dir_.reset(new RunDirectory(uid));
    ASSERT_EQ(dir_->error(), "");
    place_ = MakePlace(GetParam());
    std::string missing = place_->SetUp(*dir_);
    if (!missing.empty()) GTEST_SKIP() << missing;
    WriteFile(*dir_ / "child.sh", KindsChildScript(*dir_));
    program_ = *dir_ / "prog";
    ASSERT_EQ(symlink("/bin/sh", program_.c_str()), 0) << std::strerror(errno);
    title_ = kTitle + program_;
  }

  void TearDown() override {
    terminal_.reset();
    place_.reset();
  }

  void Run(const std::string& time, const std::vector<std::string>& extra = {},
           const std::string& program = "") {
    std::vector<std::string> environment = place_->Environment(*dir_);
    environment.insert(environment.end(), extra.begin(), extra.end());
    terminal_ =
        place_->Start(KeldruneCommand(place_->uid(), environment,
                                      {program.empty() ? program_ : program,
                                       time, "-a" + (*dir_ / "child.sh")},
                                      *dir_ / "err"));
  }

  std::unique_ptr<RunDirectory> dir_;
  std::unique_ptr<Place> place_;
  std::unique_ptr<KeldruneTerminal> terminal_;
  std::string program_, title_;
};

// The window under the title, the child on its terminal reading keys typed
// there, the line that says where it runs, the window's holder outside
// keldrune's tree; at the end of the allowance every escaping process is
// ended and the window goes.
TEST_P(OwnTerminal, ChildRunsThereAndEndsWithItsTree) {
  std::string cannot_type = place_->CanType();
  if (!cannot_type.empty())
    std::cerr << "not typing into the window: " << cannot_type << "\n";
  Run("-s5", {cannot_type.empty() ? "READ_KEY=1" : "NO_KEY=1"});
  ASSERT_TRUE(place_->AwaitWindow(title_, true, 15000))
      << ReadFile(*dir_ / "err");
  std::string stdin_target = AwaitLine(*dir_ / "stdin", 10000);
  std::string terminal = place_->TerminalOf(title_);
  if (terminal.empty()) {
    EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
    EXPECT_NE(
        stdin_target,
        Link("/proc/" + std::to_string(terminal_->pid()) + "/fd/0") + "\n");
  } else {
    EXPECT_EQ(stdin_target, terminal + "\n");
  }
  EXPECT_EQ(ReadFile(*dir_ / "term"), place_->TERM() + "\n");
  pid_t holder = place_->Holder(title_);
  if (holder != 0) {
    EXPECT_FALSE(DescendsFrom(holder, terminal_->pid()));
  }
  if (cannot_type.empty()) {
    EXPECT_EQ(place_->TypeLine(title_, "typed in the window"), "");
  }

  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  if (cannot_type.empty()) {
    EXPECT_EQ(ReadFile(*dir_ / "key"), "typed in the window\n");
  }
  int status = terminal_->Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(place_->AwaitWindow(title_, false, 5000));
  EXPECT_EQ(ReadFile(*dir_ / "err"), place_->Line(title_));
}

TEST_P(OwnTerminal, EscKeepsTheWindowAndCtrlCEndsIt) {
  std::string cannot_type = place_->CanType();
  if (!cannot_type.empty())
    GTEST_SKIP() << "needs keys on keldrune's console: " << cannot_type;
  Run("-s2");
  ASSERT_TRUE(place_->AwaitWindow(title_, true, 15000))
      << ReadFile(*dir_ / "err");
  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  ASSERT_TRUE(terminal_->Shows("press Esc key.", 5000));
  terminal_->Type("\x1b");
  EXPECT_TRUE(terminal_->Shows("will run indefinitely.", 5000));
  usleep(3000000);  // past the allowance
  EXPECT_TRUE(place_->HasWindow(title_));
  EXPECT_EQ(tree.After(0), 3);

  terminal_->Type("\x03");
  int status = terminal_->Wait(10000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(place_->AwaitWindow(title_, false, 5000));
}

// A program that ends by itself leaves its terminal as it was, with what
// it printed and the line that says how it ended, until the run ends.
TEST_P(OwnTerminal, LastWordsStayUntilTheRunEnds) {
  if (GetParam() == Kind::kDesktop)
    GTEST_SKIP() << "needs to read the window, and xterm's cannot be read";
  terminal_ = place_->Start(KeldruneCommand(
      place_->uid(), place_->Environment(*dir_),
      {"", "-s4", "-a/c echo the last words; exit 3"}, *dir_ / "err"));
  std::string title = kTitle;
  ASSERT_TRUE(place_->AwaitWindow(title, true, 15000))
      << ReadFile(*dir_ / "err");
  const std::string kEndLine = "[keldrune: the program exited with status 3]";
  int64_t deadline = NowMs() + 10000;
  std::string screen;
  while ((screen = place_->Screen(title)).find(kEndLine) == std::string::npos &&
         NowMs() < deadline)
    usleep(100000);
  EXPECT_NE(screen.find("the last words"), std::string::npos)
      << screen << ReadFile(*dir_ / "err");
  EXPECT_NE(screen.find(kEndLine), std::string::npos) << screen;
  EXPECT_TRUE(place_->HasWindow(title));
  int status = terminal_->Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(place_->AwaitWindow(title, false, 5000));
}

TEST_P(OwnTerminal, StartErrorLeavesNoWindow) {
  std::string missing = *dir_ / "missing";
  Run("-s3", {}, missing);
  int status = terminal_->Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(terminal_->Shows("DosStartSession error: return code = 2", 0));
  EXPECT_TRUE(place_->AwaitWindow(kTitle + missing, false, 5000));
  // Nothing claims that the program runs anywhere.
  EXPECT_EQ(ReadFile(*dir_ / "err"), "");
}

// A signal that dumps core (Ctrl-\, a fault) ends the tree at once, with no
// grace, and only then lets the window go, as every end does: nothing the
// run made is left once keldrune has died by it.
TEST_P(OwnTerminal, ACoreDumpingSignalEndsTheTreeThenTheWindow) {
  NoCoreFiles no_core_files;
  Run("-m5");
  ASSERT_TRUE(place_->AwaitWindow(title_, true, 15000))
      << ReadFile(*dir_ / "err");
  Survivors tree;
  ASSERT_TRUE(tree.Follow(*dir_ / "pids", 3));
  kill(terminal_->pid(), SIGQUIT);
  int status = terminal_->Wait(20000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(place_->AwaitWindow(title_, false, 5000));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwnTerminal,
                         testing::Values(Kind::kConsole, Kind::kDesktop,
                                         Kind::kDetachedOwn,
                                         Kind::kDetachedUser),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

// A console whose output the user stopped (Scroll Lock, Ctrl-S) takes no
// end line, and holds keldrune neither where the watch waits nor in the
// tree's kill: the run ends on time, and nothing of it is left.
TEST(ConsoleStopped, HoldsNeitherTheWatchNorTheKill) {
  RunDirectory dir(0);
  ConsolePlace place;
  std::string missing = place.SetUp(dir);
  if (!missing.empty()) GTEST_SKIP() << missing;
  WriteFile(dir / "child.sh", KindsChildScript(dir));
  std::string program = dir / "prog";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string title = kTitle + program;
  std::unique_ptr<KeldruneTerminal> keldrune = place.Start(KeldruneCommand(
      0, place.Environment(dir), {program, "-s3", "-a" + (dir / "child.sh")},
      dir / "err"));
  ASSERT_TRUE(place.AwaitWindow(title, true, 15000)) << ReadFile(dir / "err");
  Survivors tree;
  ASSERT_TRUE(tree.Follow(dir / "pids", 3));
  // Stopped, the console stays so while keldrune and the program hold it.
  int console =
      open(place.TerminalOf(title).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(console, 0) << std::strerror(errno);
  EXPECT_EQ(tcflow(console, TCOOFF), 0) << std::strerror(errno);
  close(console);
  int status = keldrune->Wait(20000);
  ASSERT_TRUE(WIFEXITED(status)) << "still running: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree.After(5000), 0);
  EXPECT_TRUE(place.AwaitWindow(title, false, 5000));
}

// ---- the choice
// ---------------------------------------------------------------------

enum class Got { kNone, kDesktop, kDetached };

struct Choice {
  const char* name;
  std::vector<std::string> environment;  // added to the base
  bool redirected;                       // keldrune's output to a file
  bool desktop;                          // DISPLAY names the test's Xvfb
  Got got;
  std::string error;          // with @ for the run's directory, # for its title
  std::string emulator = "";  // the name the desktop's emulator was run by
};

// Runs each row on a pseudo-terminal as the tests' user, with tmux's default
// server in a directory of the row's own, and checks where the child ran and
// what keldrune said.
void RunChoices(const std::vector<Choice>& rows, const Desktop* desktop) {
  for (const Choice& row : rows) {
    SCOPED_TRACE(row.name);
    RunDirectory dir(geteuid());
    ASSERT_EQ(dir.error(), "");
    WriteFile(dir / "child.sh", KindsChildScript(dir));
    std::string program = dir / "prog";
    ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
    std::string title = kTitle + program;
    std::vector<std::string> environment = BaseEnvironment(dir);
    if (row.desktop) environment.push_back("DISPLAY=" + desktop->display());
    for (std::string variable : row.environment) {
      for (std::size_t at; (at = variable.find('@')) != std::string::npos;)
        variable.replace(at, 1, dir / "");
      // A PATH of the row's replaces the base one, which comes first.
      if (variable.compare(0, 5, "PATH=") == 0)
        environment[0] = variable;
      else
        environment.push_back(variable);
    }
    // Emulators: one that never runs its command, one that fails, and one
    // that logs how it was called before it runs xterm.
    WriteFile(dir / "silent", "#!/bin/sh\necho $$ >" +
                                  Quote(dir / "silent.pid") +
                                  "\nexec sleep 60\n");
    WriteFile(dir / "failing",
              "#!/bin/sh\necho 'cannot open the display' >&2\nexit 1\n");
    WriteFile(dir / "logging", "#!/bin/sh\necho \"${0##*/} $*\" >" +
                                   Quote(dir / "emulator") +
                                   "\nexec /usr/bin/xterm \"$@\"\n");
    for (const char* name : {"xte/x-terminal-emulator", "xt/xterm"}) {
      std::string path = dir / name;
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      ASSERT_EQ(symlink((dir / "logging").c_str(), path.c_str()), 0)
          << std::strerror(errno);
    }
    Tmux tmux(geteuid(), dir, DefaultSocket(geteuid()));

    ProgramRun run(
        Mode::kTerminal,
        KeldruneCommand(geteuid(), environment,
                        {program, "-s1", "-a" + (dir / "child.sh")},
                        dir / "err", row.redirected ? dir / "out" : ""));
    std::string stdin_target = AwaitLine(dir / "stdin", 15000);
    std::string pane = ReadFile(dir / "pane");
    std::string server = ReadFile(dir / "server");
    int status = run.Wait(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    switch (row.got) {
      case Got::kNone:
        EXPECT_EQ(stdin_target, "/dev/null\n");
        break;
      case Got::kDesktop:
        EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
        EXPECT_EQ(pane, " \n");
        EXPECT_EQ(server, "\n");
        break;
      case Got::kDetached:
        EXPECT_EQ(stdin_target.compare(0, 9, "/dev/pts/"), 0) << stdin_target;
        EXPECT_EQ(pane.compare(0, 1, "%"), 0) << pane;
        // It is told the server it runs in, as any program in tmux is.
        EXPECT_EQ(server, tmux.socket() + "\n");
        break;
    }
    std::string error = row.error;
    for (std::size_t at; (at = error.find('@')) != std::string::npos;)
      error.replace(at, 1, dir / "");
    for (std::size_t at; (at = error.find('#')) != std::string::npos;)
      error.replace(at, 1, title);
    EXPECT_EQ(ReadFile(dir / "err"), error);
    if (row.got == Got::kDesktop) {
      // Called as Debian's policy has x-terminal-emulator called.
      std::string called = ReadFile(dir / "emulator");
      std::string expected = row.emulator + " -T " + title + " -e ";
      EXPECT_EQ(called.compare(0, expected.size(), expected), 0) << called;
    }
    std::string silent = ReadFile(dir / "silent.pid");
    if (!silent.empty()) {
      // The emulator that never called back was given up and ended.
      int pidfd = OpenPidfd(atoi(silent.c_str()));
      EXPECT_TRUE(pidfd < 0 || EndsWithin(pidfd, 5000));
      if (pidfd >= 0) close(pidfd);
    }
  }
}

const char kNoTerminal[] = "keldrune: no terminal of its own for the program (";
const char kRunsWithout[] = "); it runs without one\n";

std::string NoTerminal(const std::string& why) {
  return kNoTerminal + why + kRunsWithout;
}

TEST(Choice, WithoutADesktop) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "needs tmux";
  std::string detached = SessionLine("#");
  std::string no_tmux = "tmux session: tmux is not on the PATH";
  std::vector<Choice> rows = {
      {"tmux on the PATH", {}, false, false, Got::kDetached, detached},
      {"no tmux",
       {"PATH=/nonexistent"},
       false,
       false,
       Got::kNone,
       NoTerminal("not inside tmux or screen; not on a virtual console; no "
                  "desktop; " +
                  no_tmux)},
      {"output redirected", {}, true, false, Got::kNone, ""},
      {"KELDRUNE_WINDOW=0",
       {"KELDRUNE_WINDOW=0"},
       false,
       false,
       Got::kNone,
       ""},
      {"KELDRUNE_WINDOW=1, output redirected",
       {"KELDRUNE_WINDOW=1"},
       true,
       false,
       Got::kDetached,
       detached},
      {"KELDRUNE_WINDOW=1,detached, output redirected",
       {"KELDRUNE_WINDOW=1,detached"},
       true,
       false,
       Got::kDetached,
       detached},
      {"KELDRUNE_WINDOW=detached, output redirected",
       {"KELDRUNE_WINDOW=detached"},
       true,
       false,
       Got::kNone,
       ""},
      {"KELDRUNE_WINDOW=desktop",
       {"KELDRUNE_WINDOW=desktop"},
       false,
       false,
       Got::kNone,
       NoTerminal("no desktop")},
      {"KELDRUNE_WINDOW=-detached",
       {"KELDRUNE_WINDOW=-detached"},
       false,
       false,
       Got::kNone,
       NoTerminal(
           "not inside tmux or screen; not on a virtual console; no desktop")},
      {"an unknown word",
       {"KELDRUNE_WINDOW=console,typo"},
       false,
       false,
       Got::kNone,
       "keldrune: KELDRUNE_WINDOW: 'typo' is not 0, 1 or a kind (multiplexer, "
       "console, desktop, detached); it is ignored\n" +
           NoTerminal("not on a virtual console")},
  };
  RunChoices(rows, nullptr);
}

TEST(Choice, OnADesktop) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "needs tmux";
  std::string why;
  std::unique_ptr<Desktop> desktop = Desktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  std::string detached = SessionLine("#");
  std::vector<Choice> rows = {
      {"KELDRUNE_TERMINAL first",
       {"KELDRUNE_TERMINAL=@logging", "PATH=@xte:/usr/bin:/bin"},
       false,
       true,
       Got::kDesktop,
       "",
       "logging"},
      {"then x-terminal-emulator",
       {"PATH=@xte:/usr/bin:/bin"},
       false,
       true,
       Got::kDesktop,
       "",
       "x-terminal-emulator"},
      {"then xterm", {"PATH=@xt"}, false, true, Got::kDesktop, "", "xterm"},
      {"KELDRUNE_WINDOW=detached",
       {"KELDRUNE_WINDOW=detached"},
       false,
       true,
       Got::kDetached,
       detached},
      {"KELDRUNE_WINDOW=-desktop",
       {"KELDRUNE_WINDOW=-desktop"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator that is missing",
       {"KELDRUNE_TERMINAL=@missing"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator that never calls back",
       {"KELDRUNE_TERMINAL=@silent"},
       false,
       true,
       Got::kDetached,
       detached},
      {"an emulator that fails, and no tmux",
       {"KELDRUNE_TERMINAL=@failing", "PATH=/nonexistent"},
       false,
       true,
       Got::kNone,
       NoTerminal("not inside tmux or screen; not on a virtual console; "
                  "desktop window: @failing ended with status 1 (cannot open "
                  "the display); tmux session: tmux is not on the PATH")},
  };
  RunChoices(rows, desktop.get());
}

// A session name is the title as far as tmux allows: tmux turns '.' and
// ':' into '_', and keeps '#', ';' and quotes as they are once keldrune has
// written them so. The line quotes it so that the command shown works when
// pasted; a second run of the same program gets a name of its own.
TEST(DetachedSession, NameAsFarAsTmuxAllows) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "needs tmux";
  RunDirectory dir(geteuid());
  WriteFile(dir / "child.sh", KindsChildScript(dir));
  std::string program = dir / "v1.2:b#{x};'q;";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string name = kTitle + dir / "v1_2_b#{x};'q;";
  Tmux tmux(geteuid(), dir, DefaultSocket(geteuid()));
  std::vector<std::string> arguments = {program, "-s3",
                                        "-a" + (dir / "child.sh")};
  ProgramRun first(Mode::kTerminal,
                   KeldruneCommand(geteuid(), BaseEnvironment(dir), arguments,
                                   dir / "err1"));
  ASSERT_NE(AwaitLine(dir / "err1", 15000), "");
  ProgramRun second(Mode::kTerminal,
                    KeldruneCommand(geteuid(), BaseEnvironment(dir), arguments,
                                    dir / "err2"));
  ASSERT_NE(AwaitLine(dir / "err2", 15000), "");
  std::string line = ReadFile(dir / "err1");
  EXPECT_EQ(line, SessionLine(name));
  EXPECT_EQ(ReadFile(dir / "err2"), SessionLine(name + " (2)"));

  // The command as shown, with has-session for attach, finds the session.
  std::string shown = Trim(line.substr(line.find(": tmux attach") + 2));
  shown.replace(0, std::string("tmux attach").size(), "tmux has-session");
  EXPECT_EQ(system(("TMUX_TMPDIR=" + Quote(dir / "") + " " + shown).c_str()), 0)
      << shown;
  EXPECT_EQ(first.Wait(20000), 0);
  EXPECT_EQ(second.Wait(20000), 0);
}

// The server that keldrune's tmux client starts outlives the run, so it
// holds none of the descriptors keldrune was given beside its standard
// streams: a caller's pipe, say, whose reader would wait for its end for
// good.
TEST(DetachedSession, TheServerHoldsNoneOfKeldrunesDescriptors) {
  if (!HaveProgram("tmux")) GTEST_SKIP() << "needs tmux";
  RunDirectory dir(geteuid());
  WriteFile(dir / "child.sh", KindsChildScript(dir));
  std::string program = dir / "prog";
  ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0) << std::strerror(errno);
  std::string given = dir / "given";
  WriteFile(given, "");
  Tmux tmux(geteuid(), dir, DefaultSocket(geteuid()));
  std::vector<std::string> command =
      KeldruneCommand(geteuid(), BaseEnvironment(dir),
                      {program, "-s2", "-a" + (dir / "child.sh")}, dir / "err");
  command[2] += " 7>" + Quote(given);  // open as keldrune starts
  ProgramRun run(Mode::kTerminal, command);
  ASSERT_NE(AwaitLine(dir / "err", 15000), "") << "no detached session";
  pid_t server = atoi(tmux.Client({"display-message", "-p", "#{pid}"}).c_str());
  ASSERT_GT(server, 0);
  EXPECT_EQ(DescriptorsOn(run.pid(), given), 1);  // keldrune's own
  EXPECT_EQ(DescriptorsOn(server, given), 0);
  EXPECT_EQ(run.Wait(20000), 0);
}

}  // namespace
